// Starting helper programs from the tests: the simulator and the modem probe.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_helpers {

// A scratch directory, removed with its contents at the end of the test.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/kestrova-sim-test.XXXXXX";
        const char* d = mkdtemp(tmpl);
        path_ = d ? d : "";
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            int ignored = std::system(cmd.c_str());
            (void)ignored;
        }
    }
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Starts argv[0] with the environment plus extra ("NAME=value"); its stdout
// goes to outFd when given, its stderr to errFd when given, and fd 3 is a copy
// of passFd when given.
inline pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                   int outFd = -1, int passFd = -1, int errFd = -1)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    if (passFd >= 0) posix_spawn_file_actions_adddup2(&fa, passFd, 3);
    if (errFd >= 0) posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Runs a program to its end and gives its standard output.
inline std::string RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                       int passFd = -1)
{
    int p[2];
    if (pipe(p) != 0) return "pipe failed";
    pid_t pid = Spawn(args, extraEnv, p[1], passFd);
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "[exit status " + std::to_string(status) + "]";
    return out;
}

// Runs a program to its end with stdout and stderr discarded; gives its exit
// status, or -1 when it did not exit normally.
inline int ExitStatus(const std::vector<std::string>& args)
{
    const int null = open("/dev/null", O_WRONLY);
    pid_t pid = Spawn(args, {}, null, -1, null);
    close(null);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits (up to a generous limit, never asserted as a time) until done() holds.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace test_helpers
