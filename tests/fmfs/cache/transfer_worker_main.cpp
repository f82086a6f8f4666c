// transfer_worker_run <drive folder> <S3 endpoint> <access key id> [<part size>]
//
// Runs one S3 drive's transfer worker over the store in the drive folder until it is killed:
// the drive's secret comes from the keyring (service = endpoint, account = access key id), as
// for a drive the application starts. As the engine does when a drive starts, the uploads in
// parts that an earlier run left unfinished are dropped on the service first. A part size sends
// every file above it as a multipart upload in parts of that size. Prompt messages go to
// standard output.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "cache/FilesDB.h"
#include "objectstore/S3Connection.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <drive folder> <S3 endpoint> <access key id> [<part size>]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const std::map<std::string, std::string> options = {
      {"id", "TRANSFER"}, {"type", "s3"}, {"host", argv[2]}, {"username", argv[3]}, {"boldsync", "1"}};
  fm::S3Connection s3;
  s3.options = options;
  if (argc == 5) {
    const long long part_size = std::strtoll(argv[4], nullptr, 10);
    if (part_size <= 0) {
      std::fprintf(stderr, "transfer_worker_run: the part size is not a positive number\n");
      return 2;
    }
    s3.single_upload_limit = part_size;
    s3.multipart_part_size = part_size;
  }
  s3.finish_setup();
  s3.ensure_authorization();
  if (!s3.authorized) {
    std::fprintf(stderr, "transfer_worker_run: the drive is not authorized\n");
    return 1;
  }
  fm::FilesDB store(folder, folder + "/", "/mnt/transfer", &s3, options);
  if (!store.is_open()) return 1;
  store.parts->drop_left_over_later();
  store.start();
  store.worker_first_wait_ms = 0;
  store.worker();
}
