/**
 * @file tests/support/host_process.cpp
 * @brief The real host program as a child process.
 */
#include "tests/support/host_process.h"

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/installed_assets.h"

// Runs a copied program as a child process in a temporary folder of its own and watches it from
// outside, through its log, its captured output and /proc. The constructor lays out the folder,
// start() spawns the copy there, and the waiting calls poll files or the child's status until a
// deadline. The process id and the write end of the input pipe are the shared state: -1 stands for
// none, and send(), type_line(), wait_for_exit() and the destructor test for it before they act.
extern char **environ;

namespace test_support {
  namespace {
    /** Polls `read` until it holds `text` at or after `from`; false when it does not within `limit`. */
    bool wait_for_text(const std::function<std::string()> &read, const std::string &text, std::chrono::milliseconds limit, std::size_t from) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      do {
        // The look comes before the deadline check, so even a zero limit gets one. The whole
        // content is read afresh each time, so text that was half written at one look is found at
        // a later one.
        const auto content = read();
        if (content.size() > from && content.find(text, from) != std::string::npos) {
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds {20});
      } while (std::chrono::steady_clock::now() < deadline);
      return false;
    }

    // A file that cannot be opened reads as an empty string, so polling may begin before the child
    // has created its log.
    std::string read_file(const std::filesystem::path &path) {
      std::ifstream file {path, std::ios::binary};
      std::ostringstream content;
      content << file.rdbuf();
      return content.str();
    }

    /** The value after "<name>:" in /proc/<pid>/status, or -1. */
    long status_field(const std::string &status, const std::string &name) {
      // The leading line feed ties the match to the start of a line, so a field on the very first
      // line is not found. The 2 below skips that line feed and the colon: for "\nThreads:\t12"
      // parsing begins at the tab, which strtol passes over, and gives 12.
      const auto at = status.find("\n" + name + ":");
      if (at == std::string::npos) {
        return -1;
      }
      return std::strtol(status.c_str() + at + name.size() + 2, nullptr, 10);
    }

    /** utime + stime of /proc/<pid>/stat: fields 14 and 15, counted after the name's closing bracket. */
    long long cpu_ticks_of(const std::string &stat) {
      // The name may itself hold spaces and brackets, so the last bracket counts: in "42 (a) b) S
      // 1" the fields begin at "S".
      const auto name_end = stat.rfind(')');
      if (name_end == std::string::npos) {
        return -1;
      }
      std::istringstream fields {stat.substr(name_end + 2)};
      std::string field;
      long long ticks = 0;
      // Field 3 (state) is the first after the name; utime is field 14.
      for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number >= 14) {
          ticks += std::stoll(field);
        }
      }
      return ticks;
    }
  }  // namespace

  std::optional<process_usage_t> read_process_usage(pid_t pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    process_usage_t usage;
    for (auto entry = std::filesystem::directory_iterator(proc / "fd", error); !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
      ++usage.open_descriptors;
    }
    // A failure to open the folder or to step through it ends the loop and lands here, so a
    // partial count is not returned.
    if (error) {
      return std::nullopt;
    }
    const auto status = read_file(proc / "status");
    usage.threads = static_cast<int>(status_field(status, "Threads"));
    usage.resident_kib = status_field(status, "VmRSS");
    usage.cpu_ticks = cpu_ticks_of(read_file(proc / "stat"));
    return usage;
  }

  long clock_ticks_per_second() {
    return ::sysconf(_SC_CLK_TCK);
  }

  host_process_t::host_process_t(const std::filesystem::path &program, const std::string &name, const std::map<std::string, std::string> &settings):
      _root {std::filesystem::temp_directory_path() / ("lumivane-e2e-" + std::to_string(::getpid()) + "-" + name)} {
    // An earlier process with the same id may have left this folder behind, and copy_file and the
    // symlink below fail on targets that exist.
    std::filesystem::remove_all(_root);
    std::filesystem::create_directories(_root / "config");
    _program = _root / "lumivane";
    std::filesystem::copy_file(program, _program);
    link_assets(_root);
    const auto plugin = program.parent_path() / "inputshim.dll";
    if (std::filesystem::exists(plugin)) {
      std::filesystem::copy_file(plugin, _root / "inputshim.dll");
    }
    std::ofstream(_root / "config" / "apps.json") << R"({"env": {}, "apps": [{"name": "Desktop"}]})";
    std::ofstream conf {_root / "config" / "lumivane.conf"};
    for (const auto &[key, value] : settings) {
      conf << key << " = " << value << '\n';
    }
  }

  host_process_t::~host_process_t() {
    if (_stdin >= 0) {
      ::close(_stdin);
    }
    // The test matters because kill with -1 signals every process the user may reach. Reaping the
    // child before the folder is removed means it can no longer write there.
    if (_pid > 0) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(_root, ignored);
  }

  bool host_process_t::start(const std::vector<std::string> &arguments, const std::map<std::string, std::string> &environment) {
    std::vector<std::string> texts {_program.string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    // Pointers are taken once the vector is complete: growing it later could move the strings and
    // leave the pointers dangling. The environment below follows the same order.
    for (auto &text : texts) {
      argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> environment_texts;
    for (char **variable = environ; *variable; ++variable) {
      environment_texts.emplace_back(*variable);
    }
    for (const auto &[key, value] : environment) {
      environment_texts.push_back(key + "=" + value);
    }
    std::vector<char *> envp;
    for (auto &text : environment_texts) {
      envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    int input_pipe[2];
    // Close-on-exec keeps the write end out of the child, which would otherwise hold its own input
    // open and not see its end when the parent closes it. The copy made by dup2 below does not
    // carry the flag.
    if (::pipe2(input_pipe, O_CLOEXEC) != 0) {
      return false;
    }
    const auto output_path = (_root / "output.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Actions run in the order they are added: standard error is duplicated after standard output
    // has been opened, so both share one file and one write position.
    posix_spawn_file_actions_addchdir_np(&actions, _root.c_str());
    posix_spawn_file_actions_adddup2(&actions, input_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const auto spawned = posix_spawn(&_pid, _program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input_pipe[0]);
    _stdin = input_pipe[1];
    if (spawned != 0) {
      _pid = -1;
      return false;
    }
    return true;
  }

  bool host_process_t::type_line(const std::string &line) {
    const auto text = line + "\n";
    // True means that the pipe took the whole line, not that the program has read it.
    return _stdin >= 0 && ::write(_stdin, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  bool host_process_t::wait_for_log(const std::string &text, std::chrono::milliseconds limit, std::size_t from) const {
    return wait_for_text([this] { return log(); }, text, limit, from);
  }

  bool host_process_t::wait_for_output(const std::string &text, std::chrono::milliseconds limit) const {
    return wait_for_text([this] { return output(); }, text, limit, 0);
  }

  std::optional<int> host_process_t::wait_for_exit(std::chrono::milliseconds limit) {
    if (_pid <= 0) {
      return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (::waitpid(_pid, &status, WNOHANG) == _pid) {
        // Once reaped, the id may be given to another process, so it is forgotten. The status is
        // handed out this one time; later calls return nothing.
        _pid = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {10});
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  void host_process_t::send(int signal_number) const {
    if (_pid > 0) {
      ::kill(_pid, signal_number);
    }
  }

  std::string host_process_t::log() const {
    return read_file(_root / "config" / "lumivane.log");
  }

  std::string host_process_t::output() const {
    return read_file(_root / "output.txt");
  }

  int exit_code_of_status(const std::optional<int> &status) {
    // The argument is the raw wait status, not an exit code: on Linux exit(3) arrives as 768 and
    // gives 3, while a child killed by a signal gives -1.
    if (!status || !WIFEXITED(*status)) {
      return -1;
    }
    return WEXITSTATUS(*status);
  }
}  // namespace test_support
