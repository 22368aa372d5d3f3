// Runs a built program of the project in a working directory and captures what it prints.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vyke::testing {

struct ProgramRun {
  int exit_status = -1;  // -1 when it did not exit normally (a signal)
  std::string out;
  std::string err;
};

// The path of an executable of this build (tests run with VYKE_BIN_DIR set by CMake).
inline std::string BuiltProgram(const std::string& name) {
  const char* dir = std::getenv("VYKE_BIN_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `command` (arguments already quoted by the caller) in `cwd` with stdin from /dev/null.
inline ProgramRun RunIn(const std::filesystem::path& cwd, const std::string& command) {
  std::filesystem::path out = cwd / ".stdout", err = cwd / ".stderr";
  std::string full = "cd '" + cwd.string() + "' && " + command + " </dev/null >'" + out.string() +
                     "' 2>'" + err.string() + "'";
  int status = std::system(full.c_str());
  ProgramRun run;
  if (status != -1 && WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  run.out = ReadAll(out);
  run.err = ReadAll(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return run;
}

// A fresh scratch directory, removed with everything in it when the object goes away.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/vyke-test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vyke::testing
