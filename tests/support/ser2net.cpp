#include "ser2net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_platform.h"

namespace kxtest {

namespace {

std::string makeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kxtest-ser2net-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    return buf.data();
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

std::string Ser2net::program() {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/usr/local/sbin:/sbin";
    std::istringstream is(dirs);
    for (std::string d; std::getline(is, d, ':');)
        if (!d.empty() && executable(d + "/ser2net")) return d + "/ser2net";
    return "";
}

Ser2net::Ser2net(const std::string& device, Mode mode, const std::string& serialSettings, bool defaultPacking)
    : dir_(makeTempDir()), device_(device), mode_(mode), port_(freeLoopbackPort()) {
    std::ofstream config(dir_ + "/ser2net.yaml");
    config << "connection: &line\n"
           << "  accepter: " << (mode == Mode::Rfc2217 ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1," << port_
           << "\n"
           << "  connector: serialdev," << device << "," << serialSettings << ",local\n"
           << "  options:\n"
           << "    kickolduser: true\n";
    // Bytes go out as they come from the line, as the driver expects them (docs/serial.md).
    if (!defaultPacking) config << "    chardelay: false\n";
    config.close();
    start();
}

Ser2net::~Ser2net() {
    stop(SIGTERM);
    for (const char* f : {"ser2net.yaml", "ser2net.pid", "output.txt"}) ::unlink((dir_ + "/" + f).c_str());
    ::rmdir(dir_.c_str());
}

std::string Ser2net::url() const {
    return std::string(mode_ == Mode::Rfc2217 ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(port_);
}

std::string Ser2net::output() const {
    std::ifstream in(dir_ + "/output.txt");
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

void Ser2net::start(bool ready) {
    if (pid_ > 0) return;
    const std::string prog = program();
    if (prog.empty()) throw std::runtime_error("ser2net is not installed (scripts/install-deps.sh installs it)");
    const std::string config = dir_ + "/ser2net.yaml";
    const std::string pidFile = dir_ + "/ser2net.pid";
    const std::string out = dir_ + "/output.txt";
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        // -n: stay in the foreground, so that the PID is ser2net's; -u: no UUCP lock files.
        ::execl(prog.c_str(), prog.c_str(), "-n", "-u", "-c", config.c_str(), "-P", pidFile.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_ = pid;
    if (!ready) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts()) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("ser2net ended at once: " + output());
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            stop(SIGKILL);
            throw std::runtime_error("ser2net does not accept on port " + std::to_string(port_) + ": " + output());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Ser2net::accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

void Ser2net::kill() { stop(SIGKILL); }

void Ser2net::stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
}

}  // namespace kxtest
