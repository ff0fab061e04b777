// A program run as a child process with its standard streams on pipes, for end-to-end tests.
//
// Every wait is bounded by a guard that only keeps a failing test from hanging: when it runs out
// the child is killed and the result says so. Nothing measures how long anything took.
#ifndef SCALECTL_TESTS_CHILD_H
#define SCALECTL_TESTS_CHILD_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace scalectltest {

struct Result {
    int exitCode = -1;  // -1 when the child did not exit normally
    int signal = 0;     // the signal that ended it, 0 when it exited
    bool hung = false;  // the guard ran out and the child was killed
    std::string out;
    std::string err;
};

class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();  // kills and reaps a child that still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads standard output until a whole line satisfies `match`; returns it, or "" when the
    // output ended or the guard ran out first. Everything read stays in the final Result.
    std::string readLine(const std::function<bool(const std::string&)>& match,
                         std::chrono::milliseconds guard = std::chrono::seconds(30));
    // Reads until standard error holds `part`; false when it ended or the guard ran out first.
    bool waitForError(const std::string& part, std::chrono::milliseconds guard = std::chrono::seconds(30));
    void writeInput(const std::string& text);
    void closeInput();
    void signal(int sig);
    pid_t pid() const { return pid_; }
    // Waits for the child's end and collects the rest of its output.
    Result wait(std::chrono::milliseconds guard = std::chrono::seconds(60));

private:
    // One round of reading from both pipes; false when the guard ran out.
    bool pump(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::size_t lineStart_ = 0;  // where readLine looks for the next line in result_.out
    Result result_;
    bool reaped_ = false;
};

// Runs to the end.
Result run(const std::vector<std::string>& argv, std::chrono::milliseconds guard = std::chrono::seconds(60));

}  // namespace scalectltest

#endif
