// The application's model in a process of its own: loads the drive list as the application does
// at start, then changes its first drive's record and saves the list COUNT times.
//   store_saver COUNT
// Exits 0 when every save succeeded.
#include <cstdlib>
#include <iostream>

#include "Ferrymount/Model/Store.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int count = std::atoi(argv[1]);
  ferrymount::Store store;
  if (store.drives().isEmpty()) {
    std::cerr << "no drive to change" << std::endl;
    return 1;
  }
  ferrymount::Drive* drive = store.drives().first();
  for (int i = 0; i < count; ++i) {
    drive->setBucketStorageClass("bucket", QString("CLASS-%1").arg(i));
    if (!store.saveFavorites()) {
      std::cerr << store.driveListProblem().toStdString() << std::endl;
      return 1;
    }
  }
  return 0;
}
