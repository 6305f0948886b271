#pragma once

// Starts the corvane executable as a child process with its standard output
// and error captured, for tests that use the program as a user would.

#include <chrono>
#include <map>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane::service::testing {

// The executable the tests start: the one built beside them, or the one
// CORVANE_TEST_BINARY names (the optimised build users run, say).
inline std::string corvane_binary() {
  const char* chosen = std::getenv("CORVANE_TEST_BINARY");
  return chosen != nullptr && *chosen != '\0' ? std::string(chosen) : std::string(CORVANE_BINARY);
}

class ChildProcess {
 public:
  // Runs corvane_binary() with `args`. `env` entries are set (an empty
  // optional unsets the variable) on top of the test's own environment.
  ChildProcess(const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads standard output until a line containing `needle` has arrived or
  // the child ended; the line, or nothing.
  std::optional<std::string> wait_for_line(const std::string& needle,
                                           std::chrono::seconds limit = std::chrono::seconds(60));
  // The next wait_for_line searches from the first line again.
  void rewind() { scanned_ = 0; }
  // Takes in what the child has written so far, without waiting: a child
  // that logs a line per request would otherwise stall on a full pipe.
  void drain() {
    while ((out_fd_ >= 0 || err_fd_ >= 0) && readable_now()) pump(0);
  }
  // The same, waiting up to `wait` for more when nothing has come: a loop
  // that looks for an event between drains then leaves the cores to the
  // child and the clients meanwhile.
  void drain(std::chrono::milliseconds wait) {
    if ((out_fd_ >= 0 || err_fd_ >= 0) && !readable_now()) pump(static_cast<int>(wait.count()));
    drain();
  }
  void signal(int sig);
  // Whether the child has not ended yet; an ended child is left to wait()
  // (not reaped here, so its process id is not given to another process
  // while a test may still signal it).
  [[nodiscard]] bool running() const;
  // Waits for the child to end and reads what is left; the exit code, or
  // 128 + the signal that ended it.
  int wait();
  // The same, waiting at most `limit` (reading its output meanwhile):
  // nothing when the child still runs then.
  std::optional<int> wait_for(std::chrono::milliseconds limit);

  [[nodiscard]] const std::string& out() const { return out_; }
  [[nodiscard]] const std::string& err() const { return err_; }

 private:
  void pump(int timeout_ms);
  [[nodiscard]] bool readable_now() const {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    return ::poll(fds, 2, 0) > 0;
  }
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_, err_;
  std::size_t scanned_ = 0;
  std::optional<int> status_;
};

// Runs to the end: exit code, standard output and error.
struct RunResult {
  int code = -1;
  std::string out, err;
};
RunResult run_corvane(const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env = {});


inline ChildProcess::ChildProcess(const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    for (const auto& [name, value] : env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::vector<char*> argv;
    std::string binary = corvane_binary();
    argv.push_back(binary.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execve(binary.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

inline ChildProcess::~ChildProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int s = 0;
    ::waitpid(pid_, &s, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

inline void ChildProcess::pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  const int n = ::poll(fds, 2, timeout_ms);
  if (n <= 0) return;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(got));
    } else {
      ::close(fds[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
}

inline std::optional<std::string> ChildProcess::wait_for_line(const std::string& needle, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (;;) {
      const auto nl = out_.find('\n', scanned_);
      if (nl == std::string::npos) break;
      std::string line = out_.substr(scanned_, nl - scanned_);
      scanned_ = nl + 1;
      if (line.find(needle) != std::string::npos) return line;
    }
    if (out_fd_ < 0 || std::chrono::steady_clock::now() > end) return std::nullopt;
    pump(100);
  }
}

inline void ChildProcess::signal(int sig) { ::kill(pid_, sig); }

inline bool ChildProcess::running() const {
  if (status_) return false;
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

inline int ChildProcess::wait() {
  while (out_fd_ >= 0 || err_fd_ >= 0) pump(1000);
  if (!status_) {
    int s = 0;
    ::waitpid(pid_, &s, 0);
    status_ = s;
  }
  if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
  return 128 + WTERMSIG(*status_);
}

inline std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int s = 0;
    if (::waitpid(pid_, &s, WNOHANG) == pid_) {
      status_ = s;
      break;
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    if (out_fd_ >= 0 || err_fd_ >= 0) {
      pump(10);
    } else {
      ::usleep(10'000);
    }
  }
  return wait();
}

inline RunResult run_corvane(const std::vector<std::string>& args,
                             const std::map<std::string, std::optional<std::string>>& env) {
  ChildProcess child(args, env);
  RunResult r;
  r.code = child.wait();
  r.out = child.out();
  r.err = child.err();
  return r;
}


// The port at the end of the first line of `server`'s output that contains
// `needle` ("…:8080"), or 0 when none comes; searched from the first line,
// as the listeners log in no fixed order.
inline std::uint16_t port_after(ChildProcess& server, const std::string& needle) {
  server.rewind();
  const auto line = server.wait_for_line(needle);
  if (!line) return 0;
  std::smatch m;
  const std::regex tail(R"(:(\d+)/?\s*$)");
  if (!std::regex_search(*line, m, tail)) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// The environment of a plain start: nothing inherited that changes it.
inline std::map<std::string, std::optional<std::string>> clean_env() {
  std::map<std::string, std::optional<std::string>> env;
  for (const char* name :
       {"CORVANE_PORT", "CORVANE_HTTP_PORT", "CORVANE_HTTP_ADDRESS", "CORVANE_RPC_ADDRESS", "STORAGE_BACKEND",
        "STORAGE_PATH", "SPDLOG_LEVEL", "CORVANE_SOCKET", "TRANSPORT_ENDPOINT", "AMBREL_BIND_MODE",
        "AMBREL_CAPABILITIES", "CORVANE_AUTH_MODE", "CORVANE_AUTH_TOKENS_FILE", "WENDRAKE_API_ENDPOINT",
        "WENDRAKE_API_SOCKET", "DISCOVERY_ADDRESS", "RPC_PORT", "REST_PORT"}) {
    env[name] = std::nullopt;
  }
  env["ORBISK_SOCKET_DIR"] = "/nonexistent-corvane-test";
  return env;
}

}  // namespace corvane::service::testing
