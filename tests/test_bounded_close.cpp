// The bounded close on a descriptor whose close really blocks: a TCP socket with
// SO_LINGER and unsent data that its peer never reads waits in close, as a
// terminal does for output its device never takes, and both waits end on a
// signal. (A pty cannot show the fault: its close never waits.)
#include "bounded_close.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A connected pair on the loopback; the sender's send queue full of bytes the
// receiver never reads, and its close set to linger up to lingerSeconds.
class StuckSocket : public ::testing::Test {
protected:
    void Make(int lingerSeconds) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        sender_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(sender_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ASSERT_EQ(::connect(sender_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        receiver_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        ASSERT_GE(receiver_, 0);
        ::setsockopt(receiver_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

        ::fcntl(sender_, F_SETFL, O_NONBLOCK);
        const std::string chunk(4096, 'x');
        const auto deadline = Clock::now() + 5s;
        // Full once the receiver's window and the sender's queue are both full.
        int refusals = 0;
        while (refusals < 20 && Clock::now() < deadline) {
            if (::write(sender_, chunk.data(), chunk.size()) < 0 && errno == EAGAIN) {
                ++refusals;
                std::this_thread::sleep_for(10ms);
            }
        }
        ASSERT_EQ(refusals, 20) << "the send queue never filled";
        ::fcntl(sender_, F_SETFL, 0);
        const linger wait{1, lingerSeconds};
        ASSERT_EQ(::setsockopt(sender_, SOL_SOCKET, SO_LINGER, &wait, sizeof wait), 0);
    }
    void TearDown() override {
        if (receiver_ >= 0)
            ::close(receiver_);
    }
    int sender_ = -1;
    int receiver_ = -1;
};

// The fixture is honest: a plain close waits for the peer.
TEST_F(StuckSocket, PlainCloseWaitsForTheLinger) {
    ASSERT_NO_FATAL_FAILURE(Make(2));
    const auto start = Clock::now();
    ::close(sender_);
    EXPECT_GE(MsSince(start), 1500);
}

struct BoundRow {
    const char* name;
    bool signalBlocked; // as a thread that leaves signals to another one has it
};
class BoundedClose : public StuckSocket, public ::testing::WithParamInterface<BoundRow> {};

// Ends near the bound instead of after the 30 s linger, releases the descriptor,
// and leaves the thread's signal mask as it was, with nothing pending.
TEST_P(BoundedClose, EndsNearTheBoundAndLeavesNoSignalBehind) {
    ASSERT_NO_FATAL_FAILURE(Make(30));
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ASSERT_EQ(::pthread_sigmask(GetParam().signalBlocked ? SIG_BLOCK : SIG_SETMASK,
                                GetParam().signalBlocked ? &all : nullptr, &before),
              0);
    sigset_t expected;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &expected);

    const auto start = Clock::now();
    EXPECT_EQ(CloseWithin(sender_, 200ms), 0);
    const long long took = MsSince(start);
    EXPECT_GE(took, 150);
    EXPECT_LT(took, 5000);
    EXPECT_EQ(::fcntl(sender_, F_GETFD), -1) << "the descriptor stays open";

    sigset_t after;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
    sigset_t pending;
    sigpending(&pending);
    for (int signal = 1; signal < SIGRTMAX; ++signal) {
        EXPECT_EQ(sigismember(&after, signal), sigismember(&expected, signal)) << signal;
        EXPECT_FALSE(sigismember(&pending, signal)) << "signal " << signal << " left pending";
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

INSTANTIATE_TEST_SUITE_P(StuckSocket, BoundedClose,
                         ::testing::Values(BoundRow{"SignalOpen", false},
                                           BoundRow{"SignalBlocked", true}),
                         RowName());

// A close that does not block returns at once, and no signal comes later to
// interrupt whatever the thread does next.
TEST(BoundedCloseAtOnce, DisarmsItsTimer) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const auto start = Clock::now();
    EXPECT_EQ(CloseWithin(ends[0], 1000ms), 0);
    EXPECT_LT(MsSince(start), 900);
    const timespec wait{1, 200 * 1000 * 1000};
    timespec left{};
    EXPECT_EQ(::nanosleep(&wait, &left), 0) << "interrupted after the close had ended";
    ::close(ends[1]);
    EXPECT_EQ(CloseWithin(-1, 50ms), EBADF);
}

} // namespace
