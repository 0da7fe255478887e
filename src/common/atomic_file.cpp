/*
 * Replaces a file in one step by writing the new content to a ".tmp" file beside it, setting its
 * permissions, optionally flushing it to disk, and renaming it over the target. Each failure after
 * the write starts removes the temporary file and throws with the system's error text. The Fd
 * holder closes the descriptor on every early exit unless release() hands it to an explicit close
 * whose result is checked. read_file() returns a whole file as bytes.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane {
namespace {

std::runtime_error sys_error(const std::string& what, const std::filesystem::path& p) {
  return std::runtime_error(what + " " + p.string() + ": " + std::strerror(errno));
}

// Owns a descriptor and closes it when it goes out of scope, unless release() handed it on.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode,
                       bool sync) {
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw std::runtime_error("Cannot create folder " + dir.string() + ": " + ec.message());
  }
  std::filesystem::path tmp = path;
  // The temporary file sits in the same folder, so the rename stays within one file system and
  // replaces the target in one step.
  tmp += ".tmp";

  // O_TRUNC overwrites any temporary file left by an earlier interrupted run.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) throw sys_error("Cannot write", tmp);
  // The mode given to open() is filtered by the umask and ignored for a file
  // that already exists; set it outright so a secret file is never left open.
  if (::fchmod(fd.get(), mode) != 0) throw sys_error("Cannot set permissions of", tmp);

  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // write() may take only part of the data, so the loop moves on by whatever was written.
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved because unlink() may change it before the message is built.
      int saved = errno;
      ::unlink(tmp.c_str());
      errno = saved;
      throw sys_error("Cannot write", tmp);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd.get()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    throw sys_error("Cannot flush", tmp);
  }
  // release() comes first so the destructor does not close the descriptor a second time; a failing
  // close() can report a write that failed late.
  if (::close(fd.release()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    throw sys_error("Cannot write", tmp);
  }
  // rename() replaces an existing target in one step, so readers see the old or the new file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    throw sys_error("Cannot replace", path);
  }
  if (sync) {
    // Make the rename itself durable; a failure here loses nothing already written.
    Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened or synced is passed over, as the data is already in place.
    if (dfd.get() >= 0) ::fsync(dfd.get());
  }
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode returns the bytes unchanged; bad() after the copy catches a read that failed
  // midway.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read " + path.string());
  return ss.str();
}

}  // namespace corvane
