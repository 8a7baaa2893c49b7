// A child process that has ended and is not reaped until the object goes: a
// zombie, which still has a process id but holds nothing any more. Fork only
// while this process runs no other thread.
#pragma once

#include "file_contents.h"
#include "wait_until.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

class Zombie {
public:
    Zombie() {
        pid_ = ::fork();
        if (pid_ == 0)
            ::_exit(0);
        // "pid (name) state ...": the state follows the name's last parenthesis.
        const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
        WaitUntil([&] {
            const std::string line = pid_ > 0 ? ReadFile(stat) : std::string();
            const auto end = line.rfind(')');
            return pid_ <= 0 ||
                   (end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'Z');
        });
    }
    Zombie(const Zombie&) = delete;
    Zombie& operator=(const Zombie&) = delete;
    ~Zombie() {
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }

    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};
