// Drive C of the simulated platform: a temporary folder per test, with Windows
// paths mapped into it, and the file operations of the seam over it.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "sim/sim_internal.h"

namespace sim {
namespace detail {

// Works byte by byte and gives the common form for comparing names without case, both in
// MatchEntry and in the keys of the lock table.
std::string Lower(std::string s)
{
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// A process that ends without Cleanup (a test without the fixture) still removes the drive it made.
static void RemoveRootAtExit()
{
    State& s = St();
    Lock lock(s.mu);
    // A forked child inherits both the root and this exit handler. The process id check keeps it
    // from deleting the drive its parent is still using.
    if (!s.root.empty() && s.rootPid == static_cast<int>(::getpid())) {
        RemoveRoot();
    }
}

void EnsureRoot()
{
    State& s = St();
    // The caller holds the lock. An existing drive is kept, so this can be called before every
    // mapping.
    if (!s.root.empty()) {
        return;
    }
    // A drive is made for each test, but the exit handler must be registered just once per
    // process.
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(RemoveRootAtExit);
    }
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty()) {
        base = "/tmp";
    }
    std::string templ = base + "/kestrova-sim-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer ending in a null
    // byte.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        std::fprintf(stderr, "sim: cannot create a temporary drive under %s\n", base.c_str());
        std::abort();
    }
    // Two folders are made below the root: c for drive C and cwd for relative paths. Another drive
    // letter has no folder until MakeDir or WriteFileBytes creates one.
    s.root = buf.data();
    s.rootPid = static_cast<int>(::getpid());
    ::mkdir((s.root + "/c").c_str(), 0755);
    ::mkdir((s.root + "/cwd").c_str(), 0755);
}

void RemoveRoot()
{
    State& s = St();
    if (s.root.empty()) {
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(s.root, ec);
    // An empty root is the sign that there is no drive; the next EnsureRoot then makes a new one.
    s.root.clear();
}

// The entry of `dir` that names `name` as Windows would, ignoring case; the name
// itself when there is none.
static std::string MatchEntry(const std::string& dir, const std::string& name)
{
    struct stat st;
    // The exact spelling wins, which matters when the host folder holds two names that differ only
    // in case.
    if (::lstat((dir + "/" + name).c_str(), &st) == 0) {
        return name;
    }
    DIR* d = ::opendir(dir.c_str());
    // A folder that does not exist yet is normal here: MapPath also builds paths for things about
    // to be created.
    if (d == nullptr) {
        return name;
    }
    const std::string wanted = Lower(name);
    std::string found = name;
    while (dirent* e = ::readdir(d)) {
        if (Lower(e->d_name) == wanted) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

std::string MapPath(const std::string& windowsPath)
{
    State& s = St();
    EnsureRoot();
    if (windowsPath.empty()) {
        return "";
    }
    std::string base;
    size_t pos = 0;
    const unsigned char first = static_cast<unsigned char>(windowsPath[0]);
    if (windowsPath.size() >= 2 && std::isalpha(first) && windowsPath[1] == ':') {
        base = s.root + "/" + static_cast<char>(std::tolower(first));
        pos = 2;
    } else if (windowsPath[0] == '\\' || windowsPath[0] == '/') {
        base = s.root + "/c";
    } else {
        base = s.root + "/cwd";
    }
    std::vector<std::string> parts;
    std::string part;
    // Runs one step past the end, where a made-up backslash closes the last part.
    for (size_t i = pos; i <= windowsPath.size(); ++i) {
        const char c = i < windowsPath.size() ? windowsPath[i] : '\\';
        if (c != '\\' && c != '/') {
            part += c;
            continue;
        }
        if (part == "..") {
            // At the top ".." has nothing to remove and is dropped, so C:\..\..\x stays c/x below
            // the root.
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        part.clear();
    }
    std::string path = base;
    for (const auto& p : parts) {
        // Each part is looked up in the folder resolved so far, so the order matters: a later part
        // can only be found once the earlier ones have their real spelling.
        path += "/" + MatchEntry(path, p);
    }
    return path;
}

// ENOENT becomes "path not found", which fits calls where a missing parent is the cause.
// PlatDeleteFile sorts out a missing file itself before using this.
static uint32_t CodeOfErrno(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return kErrPathNotFound;
    case EEXIST:
        return PLAT_ERROR_ALREADY_EXISTS;
    default:
        return PLAT_ERROR_ACCESS_DENIED;
    }
}

}  // namespace detail
}  // namespace sim

using namespace sim::detail;
using sim::Op;

int PlatPathExists(const char* path)
{
    State& s = St();
    Lock lock(s.mu);
    // Comes before any other work, here and in the other calls below, so that a thread left over
    // from an earlier test parks instead of acting on the state of the current one.
    ParkIfStale(lock);
    if (path == nullptr || *path == '\0') {
        return 0;
    }
    // As GetFileAttributesA: a missing path sets the thread's error code.
    const std::string host = MapPath(path);
    struct stat st;
    if (::stat(host.c_str(), &st) == 0) {
        return 1;
    }
    const std::string parent = std::filesystem::path(host).parent_path().string();
    // The parent folder decides the code. If C:\logs exists, a missing C:\logs\a.txt gives
    // PLAT_ERROR_FILE_NOT_FOUND; if C:\logs is missing too, it gives kErrPathNotFound.
    SetLastError(errno == ENOENT && ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                     ? PLAT_ERROR_FILE_NOT_FOUND
                     : kErrPathNotFound);
    return 0;
}

int PlatCreateDirectory(const char* path)
{
    State& s = St();
    Lock lock(s.mu);
    ParkIfStale(lock);
    // Placed before the argument checks, so a call with a null or empty path also counts towards
    // the n of FailNth.
    if (CountAndInject(Op::CreateDirectory)) {
        return 0;
    }
    if (path == nullptr || *path == '\0') {
        SetLastError(kErrPathNotFound);
        return 0;
    }
    // Makes one level only: a missing parent fails with kErrPathNotFound and an existing folder
    // with PLAT_ERROR_ALREADY_EXISTS. MakeDir, by contrast, creates the whole chain.
    if (::mkdir(MapPath(path).c_str(), 0755) != 0) {
        SetLastError(CodeOfErrno(errno));
        return 0;
    }
    return 1;
}

int PlatDeleteFile(const char* path)
{
    State& s = St();
    Lock lock(s.mu);
    ParkIfStale(lock);
    if (CountAndInject(Op::DeleteFile)) {
        return 0;
    }
    if (path == nullptr || *path == '\0') {
        SetLastError(kErrPathNotFound);
        return 0;
    }
    const std::string host = MapPath(path);
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0) {
        // As DeleteFileA: a missing file is ERROR_FILE_NOT_FOUND, a missing folder ERROR_PATH_NOT_FOUND.
        const int err = errno;
        const std::string parent = std::filesystem::path(host).parent_path().string();
        // Uses the saved err because looking at the parent can overwrite errno.
        SetLastError(err != ENOENT ? CodeOfErrno(err)
                     : ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? PLAT_ERROR_FILE_NOT_FOUND
                                                                                : kErrPathNotFound);
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        SetLastError(PLAT_ERROR_ACCESS_DENIED);
        return 0;
    }
    // Checked after existence, so a locked path without a file still reports the missing file, not
    // the lock.
    auto lockIt = s.locks.find(Lower(host));
    if (lockIt != s.locks.end()) {
        SetLastError(lockIt->second);
        return 0;
    }
    if (::unlink(host.c_str()) != 0) {
        SetLastError(CodeOfErrno(errno));
        return 0;
    }
    return 1;
}

// Appends bytes through a descriptor of its own, as another process sharing the file would.
static void AppendAsAnotherProcess(const std::string& hostPath, const std::string& bytes)
{
    // Without O_CREAT a file that has gone is not brought back; the append is then skipped
    // silently.
    const int fd = ::open(hostPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::fprintf(stderr, "sim: the second writer could not append to %s\n", hostPath.c_str());
    }
    ::close(fd);
}

PlatHandle PlatAppendOpen(const char* path)
{
    State& s = St();
    Lock lock(s.mu);
    ParkIfStale(lock);
    if (CountAndInject(Op::AppendOpen)) {
        return nullptr;
    }
    if (path == nullptr || *path == '\0') {
        SetLastError(kErrPathNotFound);
        return nullptr;
    }
    const std::string host = MapPath(path);
    struct stat st;
    // Has to be found out before the open, because O_CREAT makes the file and would hide the
    // difference.
    const bool existed = ::stat(host.c_str(), &st) == 0;
    // O_APPEND moves every write to the current end of the file, so bytes the second writer has
    // added in between are not overwritten.
    const int fd = ::open(host.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetLastError(errno == EISDIR ? PLAT_ERROR_ACCESS_DENIED : CodeOfErrno(errno));
        return nullptr;
    }
    // CreateFileA with OPEN_ALWAYS sets the code on success too: 0 for a new
    // file, ERROR_ALREADY_EXISTS for one that was there.
    SetLastError(existed ? PLAT_ERROR_ALREADY_EXISTS : 0);
    auto obj = std::make_shared<Object>();
    obj->kind = Kind::File;
    obj->number = s.nextFileNumber++;
    obj->fd = fd;
    obj->path = host;
    s.handles[obj->number] = obj;
    ++s.openFiles;
    // The handle is the object's number cast to a pointer, not an address. Later calls look it up
    // in s.handles and must not dereference it.
    return reinterpret_cast<PlatHandle>(obj->number);
}

int PlatAppendWrite(PlatHandle file, const void* data, size_t length)
{
    State& s = St();
    Lock lock(s.mu);
    ParkIfStale(lock);
    auto it = s.handles.find(reinterpret_cast<uintptr_t>(file));
    if (it == s.handles.end() || it->second->kind != Kind::File) {
        SetLastError(kErrInvalidHandle);
        return 0;
    }
    if (data == nullptr && length > 0) {
        SetLastError(kErrNoAccess);
        return 0;
    }
    const char* p = static_cast<const char*>(data);
    // write may take only part of the data: if 60 of 100 bytes go through, the next round starts
    // at byte 60 with 40 left. An interrupted write is tried again.
    while (length > 0) {
        const ssize_t n = ::write(it->second->fd, p, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            SetLastError(PLAT_ERROR_ACCESS_DENIED);
            return 0;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    // Runs after each successful write to the chosen file, even one of length 0. Writing "A" and
    // then "B" with "x" as the second writer's bytes leaves "AxBx".
    if (!s.secondWriterPath.empty() && it->second->path == s.secondWriterPath) {
        AppendAsAnotherProcess(s.secondWriterPath, s.secondWriterBytes);
    }
    return 1;
}

void PlatAppendClose(PlatHandle file)
{
    State& s = St();
    Lock lock(s.mu);
    ParkIfStale(lock);
    auto it = s.handles.find(reinterpret_cast<uintptr_t>(file));
    // An unknown or already closed handle is ignored, which keeps the count of open files in step
    // with the table.
    if (it == s.handles.end() || it->second->kind != Kind::File) {
        return;
    }
    ::close(it->second->fd);
    s.handles.erase(it);
    --s.openFiles;
}
