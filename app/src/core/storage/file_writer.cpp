#include "src/core/storage/file_writer.h"

namespace pellumar {

FileWriter::FileWriter(std::shared_ptr<FileSystem> files) : files_(std::move(files)) {
  thread_.setMaxThreadCount(1);
  // The one thread stays, so the order of the queue is the order of writes.
  thread_.setExpiryTimeout(-1);
}

FileWriter::~FileWriter() { thread_.waitForDone(); }

void FileWriter::writeNow(FileSystem& files, const fs::path& file, std::string_view bytes) {
  fs::path dir = file.parent_path();
  fs::path temp = file;
  temp += ".tmp";
  files.createFolders(dir);
  files.writeFile(temp, bytes);
  files.flushFile(temp);
  files.replace(temp, file);
  files.flushFolder(dir.empty() ? fs::path(".") : dir);
}

QFuture<void> FileWriter::write(fs::path file, std::string bytes) {
  return run([files = files_, file = std::move(file), bytes = std::move(bytes)] { writeNow(*files, file, bytes); });
}

}  // namespace pellumar
