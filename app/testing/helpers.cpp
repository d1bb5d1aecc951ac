/*
 * Gives the tests their temporary folders, child processes and whole-file reads and writes. Paths
 * of built programs hang on the folder noted at start-up, so they hold after a test changes the
 * working folder. File errors are reported as test failures and do not throw, so a caller runs on
 * after them.
 */
#include "testing/helpers.h"

#include <QtCore/QProcess>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pellumar::testing {

namespace {
// Taken before main, so before any test moves.
const std::filesystem::path kStartFolder = std::filesystem::current_path();
}  // namespace

std::filesystem::path buildProgram(const char* path) {
  // An absolute path replaces the start folder in this join, so both kinds of path work.
  return kStartFolder / std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(path)));
}

TempDir::TempDir() {
  // Made as mkdtemp makes it (readable by its owner only), on either system.
  QTemporaryDir made(QString::fromStdString((std::filesystem::temp_directory_path() / "pellumar-test-XXXXXX").string()));
  if (!made.isValid()) throw std::runtime_error("Could not make a temporary folder: " + made.errorString().toStdString());
  // Otherwise the folder would vanish with this local object at the end of the constructor.
  made.setAutoRemove(false);
  path_ = std::filesystem::path(made.path().toStdU16String());
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path artefactsDir() {
  const char* build = std::getenv("PELLUMAR_TEST_BINARY_DIR");
  return std::filesystem::path(build ? build : ".") / "artefacts";
}

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input) {
  QProcess p;
  QStringList list;
  for (const auto& a : args) list << QString::fromStdString(a);
  p.start(QString::fromStdString(program), list);
  if (!p.waitForStarted()) return {};
  p.write(input.data(), qint64(input.size()));
  // Gives the program its end of input; one that reads to the end would otherwise never finish,
  // and the wait below has no time limit.
  p.closeWriteChannel();
  p.waitForFinished(-1);
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString()};
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // On a failure the test goes on and gets an empty string.
  EXPECT_TRUE(in) << file;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out) << file;
}

}  // namespace pellumar::testing
