// A program started by a test (scalectl, xbpisim, scaled, mosquitto, ser2net, Chromium, Node,
// Prometheus), and everything a test does with it: its output captured on pipes or in a file, a
// wait bounded by a guard, a signal, and its end by the PID it was started with (SIGTERM, then
// SIGKILL), also when the test fails. Every guard only keeps a failing test from hanging;
// nothing measures how long anything took. POSIX only: the programs it starts are.
#ifndef KXTEST_PROCESS_H
#define KXTEST_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kxtest {

// How a program ended, and what it wrote.
struct Result {
    int exitCode = -1;  // -1 when it did not exit normally
    int signal = 0;     // the signal that ended it, 0 when it exited
    bool hung = false;  // the guard ran out and it was killed
    std::string out;
    std::string err;
};

class Process {
public:
    // Standard input, output and error on pipes (writeInput, readLine, waitForError, finish).
    // `env`: "NAME=value" entries that replace or add to the test's environment for the child;
    // pass a named std::vector (a braced list here would also fit the file constructor's path).
    explicit Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    // Standard output and error appended to the file `outputPath`, standard input on /dev/null;
    // `extraFds` become the child's descriptors 3, 4, ... (Chromium's DevTools pipe). The child
    // is killed when the test process dies.
    Process(const std::vector<std::string>& argv, const std::string& outputPath, const std::vector<int>& extraFds = {},
            const std::vector<std::string>& env = {});
    // Runs `body` in a forked copy of the test process instead of a program, its standard streams
    // on pipes as above; what it returns is the exit code (125 when it throws). For what must not
    // touch the test's own process: a file size limit, closed standard descriptors, a writer
    // killed in the middle of its work. The body writes with write(2) or flushes what it prints.
    explicit Process(const std::function<int()>& body);
    ~Process();  // end()
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Waits at most `guard` for the end; true when it ended, `status` as waitpid gives it.
    bool wait(std::chrono::milliseconds guard, int& status);
    // SIGTERM, at most `grace` for the end, then SIGKILL; reaps it.
    void end(std::chrono::milliseconds grace = std::chrono::seconds(10));
    // SIGKILL at once, as a crash; reaps it.
    void kill();

    // Standard output so far (the file's content when the output goes to a file).
    std::string output();
    // Reads standard output until a whole line satisfies `match`; returns it, or "" when the
    // output ended or the guard ran out first. At the end of the output a last line without its
    // line end counts as a line. Everything read stays in output() and in finish()'s Result.
    std::string readLine(const std::function<bool(const std::string&)>& match,
                         std::chrono::milliseconds guard = std::chrono::seconds(30));
    // The next line of standard output, whatever it says ("" at the end or when the guard ran out).
    std::string nextLine(std::chrono::milliseconds guard = std::chrono::seconds(30));
    // Standard output after the last line readLine or nextLine gave.
    std::string unreadOutput() const;
    // Reads until standard error holds `part`; false when it ended or the guard ran out first.
    bool waitForError(const std::string& part, std::chrono::milliseconds guard = std::chrono::seconds(30));
    void writeInput(const std::string& text);
    void closeInput();
    // Reads the rest of the output and waits for the end; when the guard runs out first it is
    // killed and the Result says hung.
    Result finish(std::chrono::milliseconds guard = std::chrono::seconds(60));

private:
    // Opens the pipes of the standard streams and forks; the child runs `inChild`.
    void startPiped(const std::function<void()>& inChild);
    // Forks; the child puts `in`, `out`, `err` and `extraFds` in place and runs `inChild`.
    void start(const std::function<void()>& inChild, int in, int out, int err, const std::vector<int>& extraFds);
    // One round of reading from both pipes; false when the guard ran out.
    bool pump(std::chrono::steady_clock::time_point deadline);
    void closePipes();
    void reapWith(int status);

    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string outputPath_;
    int in_ = -1, out_ = -1, err_ = -1;
    std::size_t lineStart_ = 0;  // where readLine looks for the next line in result_.out
    Result result_;
};

// Runs a program with its output on pipes to its end.
Result run(const std::vector<std::string>& argv, std::chrono::milliseconds guard = std::chrono::seconds(60));

// Whether something accepts a connection on 127.0.0.1:port right now.
bool acceptsConnection(std::uint16_t port);
// True once something accepts connections on 127.0.0.1:port, within `guard`.
bool waitListening(int port, std::chrono::milliseconds guard);

// A file's whole content; "" when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace kxtest

#endif
