// The scratch folder of a test program. Before main, a new folder
// "<program>-XXXXXX" is made under the system temporary folder ($TMPDIR when
// it is an absolute path, else /tmp) and TMPDIR is pointed at it; when the
// program ends, the folder goes with everything in it. So whatever a test
// writes through the temporary folder (the data server's private directory,
// QDir::tempPath, QTemporaryDir, std::filesystem::temp_directory_path, the
// tempfile module of the Python checkers, child processes) stays inside the
// folder and nothing is left behind, not even after a test that forgot its
// files. A process forked from the program (a death test, a child that does
// not exec) never removes it: only the process that made it does.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

class ProgramScratch {
 public:
  ProgramScratch() {
    const char* base = std::getenv("TMPDIR");
    const std::string root = (base && base[0] == '/') ? base : "/tmp";
    std::string name = program_invocation_short_name;
    if (name.empty()) name = "test";
    std::string path = root + "/" + name + "-XXXXXX";
    if (!mkdtemp(path.data())) {
      std::fprintf(stderr, "cannot make the scratch folder %s: %s\n", path.c_str(), std::strerror(errno));
      return;
    }
    // Others may pass through to a known name but not list the folder: a
    // test that drops its privileges in a child still reaches its files.
    chmod(path.c_str(), 0711);
    path_ = path;
    owner_ = getpid();
    setenv("TMPDIR", path_.c_str(), 1);
  }

  ~ProgramScratch() {
    if (path_.empty() || getpid() != owner_) return;
    std::error_code ec;
    // Tests that check refusals take permissions away from folders: give
    // them back first, or their contents could not go.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::error_code sub;
      if (it->is_directory(sub) && !it->is_symlink(sub))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, sub);
    }
    ec.clear();
    fs::remove_all(path_, ec);
    if (ec) std::fprintf(stderr, "cannot remove the scratch folder %s: %s\n", path_.c_str(), ec.message().c_str());
  }

  ProgramScratch(const ProgramScratch&) = delete;
  ProgramScratch& operator=(const ProgramScratch&) = delete;

 private:
  std::string path_;
  pid_t owner_ = 0;
};

ProgramScratch scratch;

}  // namespace
