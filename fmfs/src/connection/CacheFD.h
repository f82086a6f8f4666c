// The record of one open local file of a drive: a cache file, or a file the engine reads or
// writes directly (a download target, the staged file of an upload). The cache store creates,
// registers and releases it; uploads hold it by shared pointer, so it outlives its release
// while an upload still reads it.
//
// Every field is guarded by `mutex`, taken for each access alone. Lock order: `mutex` before
// the stream's own lock; nothing takes them the other way round.
//
// Some callers know the fields by other names; those are references to the same storage:
//   file_name = path, is_link = is_symlink, valid_size = size, streaming = uploading,
//   writer_done = done_writing, stream_failed = upload_failed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "connection/DataStream.h"

namespace fm {

class CacheFD {
 public:
  CacheFD() = default;
  CacheFD(const CacheFD&) = delete;
  CacheFD& operator=(const CacheFD&) = delete;

  std::recursive_mutex mutex;
  int32_t uploading = 0;            // 1 while an upload reads the file
  int64_t fd = 0;                   // open descriptor; 0 for a symbolic link
  int32_t open_count = 0;           // opens not yet released
  int32_t done_writing = 0;         // the writer has closed the file: no more bytes arrive
  int64_t mtime = 0;                // seconds since 1970, reported to the service by uploads
  uint64_t size = 0;                // bytes of the file: highest offset written, or the item's size
  std::unique_ptr<DataStream> stream;  // present while the file is written as a stream
  uint64_t upload_offset = 0;       // next byte the upload takes
  std::string path;                 // path the store opened (for a link: its target)
  int32_t upload_failed = 0;        // an upload of the file failed
  int32_t is_symlink = 0;
  // Fetched bytes that start past `size` (reads of one file end out of order), by offset, kept
  // until the bytes before them are written; all of the item's version `pieces_of`.
  std::map<int64_t, std::string> pieces;
  int64_t pieces_bytes = 0;
  std::string pieces_of;
  // Changes of the bytes made here rather than fetched (writes, truncations): how many began, and
  // how many are still on their way (begun, their row in the store not yet updated). A fetch that
  // began before a change, or that ends while one is on its way, keeps none of its bytes in the
  // file: what was written here wins over what the service held.
  uint64_t changes = 0;
  int32_t changes_on_their_way = 0;

  std::string& file_name = path;
  int32_t& is_link = is_symlink;
  uint64_t& valid_size = size;
  int32_t& streaming = uploading;
  int32_t& writer_done = done_writing;
  int32_t& stream_failed = upload_failed;

  // Bytes held by the stream, or 0 without one.
  int32_t stream_buffer_bytes_avail();

  // SHA-1 of the first `size` bytes of the file as 40 lower-case hex digits (a file shorter than
  // `size` is digested to its end). Empty text when the descriptor cannot be read: a digest of
  // the bytes read so far would be a wrong checksum that the service accepts.
  std::string sha1();

  // Drops the pieces: the file's bytes change other than by reads.
  void forget_pieces();

  // A change of the bytes begins (the caller holds the store's cache_data_lock, so no fetched
  // bytes land between this and the change itself) and ends once the store's row records it.
  void begin_change();
  void end_change();
  // The count of changes begun so far, to hand to unchanged_since() later.
  uint64_t change_count();
  // Whether no change began since change_count() gave `count`, and none is on its way.
  bool unchanged_since(uint64_t count);

  // Writes length bytes at offset with one positional write and raises `size` to the end of the
  // written bytes; returns the count written, -1 on failure.
  ssize_t write_data(const char* data, size_t length, off_t offset);
};

}  // namespace fm
