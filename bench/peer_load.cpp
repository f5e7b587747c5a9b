// Load on the real veltra-nsl-peer over loopback: many simulator-like clients (a poll every 3 s,
// now and then a message), flooders that write polls as fast as they can and never read, and
// fresh clients that connect, poll once and leave. A plain program, bounded in time and count:
//
//   bench_peer_load [--clients N] [--flooders N] [--seconds S] [--peer PROGRAM]
//
// defaults: 3000 clients, 50 flooders, 20 seconds. It prints how long the fresh clients and the
// steady clients waited for the answer to their polls, before the flood and during it side by
// side (the difference is what the flood adds, on a machine busy with other work or not), how
// many polls and messages went unanswered, and the peer's memory (peak and per client) and CPU time. One
// event loop (epoll) drives every client, so the figures are the peer's, not this program's.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <queue>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

// main starts the peer as a child process, waits until its port accepts a connection and hands it
// to Load::run. Each pass of that loop does what is due by the clock (ramp, memory sample, flood,
// fresh clients, polls) and then serves the sockets that are ready. A connection starts in open,
// is completed in handle, polls from tick and ends in close, with its state in conns_ under its
// descriptor. A request leaves its send time in a queue of its connection, and the matching answer
// takes the oldest time out again, which gives the waiting times in Stats. Process figures come
// from /proc, so they are read while the peer still runs.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds since the first call, because the static start is set once. Steady time does not
// jump when the system clock is changed, so differences between two calls hold.
double nowMs() {
    static const Clock::time_point start = Clock::now();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

enum class Kind { Steady, Flooder, Fresh };

// The state of one socket, for each of the three kinds. Both queues are in send order, oldest
// first, and what is left in them at the end of the run was not answered.
struct Conn {
    Kind kind = Kind::Steady;
    int fd = -1;
    bool connected = false;
    double connectStarted = 0;
    // Received bytes not yet parsed; between calls of handle this is at most the start of an
    // unfinished frame.
    std::string input;
    std::deque<double> polls;    // send times of unanswered polls
    std::deque<double> messages; // send times of messages without receipt
    int nextTrid = 1;
};

struct Stats {
    // Answers to what was sent before the flood began, and during it: the flood's share of a delay
    // is the difference, whatever else the machine is doing.
    std::vector<double> steadyPoll, freshConnectToAnswer, freshPollToAnswer, receipt;
    // A sample goes into the quiet lists or the flood lists by its send time, not by the time of
    // its answer.
    std::vector<double> quietSteadyPoll, quietFreshPollToAnswer, quietReceipt;
    // connectFailures counts every kind of client, whether the socket could not be made, connect
    // failed at once or the failure came later through epoll. floodBytes counts what the kernel
    // accepted from the flooders, not what the peer has read.
    long pollsSent = 0, messagesSent = 0, acks = 0, floodBytes = 0, floodDrops = 0, connectFailures = 0;
};

// Nearest-rank pick without interpolation, on a sorted copy so the caller's samples keep their
// order. With 100 samples and p = 0.99 the index is 0.99 * 99 + 0.5 = 98.51, cut to 98, the second
// largest. No samples give 0, so a row of zeros with count 0 means that nothing was measured.
double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void printRow(const char* name, const std::vector<double>& v) {
    std::printf("%-34s %8zu %9.2f %9.2f %9.2f\n", name, v.size(), percentile(v, 0.5), percentile(v, 0.99),
                v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
}

// Reads one "Name:   1234 kB" line of the status file. strtol skips the blanks after the colon and
// stops at the unit. The result is -1 when the process is gone or the field is missing.
long procStatusKb(pid_t pid, const char* field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(f, line)) {
        // The key includes the colon, so a field whose name merely begins with the same letters
        // does not match.
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return -1;
}

// User plus system time of the process, converted from clock ticks to seconds; -1 when the stat
// file cannot be read or is too short.
double procCpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain blanks or parentheses, so
    // splitting starts after the last closing one.
    const auto close = all.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::vector<std::string> fields;
    // Skips the parenthesis and the blank behind it, so that the first piece is the state.
    size_t pos = close + 2;
    while (pos < all.size()) {
        const size_t space = all.find(' ', pos);
        // At the last field space is npos; the length is then larger than what remains and substr
        // takes the rest.
        fields.push_back(all.substr(pos, space - pos));
        if (space == std::string::npos)
            break;
        pos = space + 1;
    }
    // fields[0] is the state (field 3); utime and stime are fields 14 and 15.
    if (fields.size() < 13)
        return -1;
    return static_cast<double>(std::stol(fields[11]) + std::stol(fields[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Binds to port 0, which lets the kernel choose a free port, and reads the choice back. The socket
// is closed again because the peer has to bind that port itself.
int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(s);
        return -1;
    }
    ::close(s);
    return ntohs(a.sin_port);
}

class Load {
public:
    Load(int port, int clients, int flooders, double seconds)
        : port_(port), clients_(clients), flooders_(flooders), seconds_(seconds),
          epoll_(::epoll_create1(EPOLL_CLOEXEC)), flood_() {
        // One poll frame is 12 bytes with its closing 0x03. Whole frames are added until 64 KiB is
        // reached: 5462 of them, 65544 bytes, so that one send call carries thousands of polls.
        const std::string one = "{\"cmd\":100}\x03";
        while (flood_.size() < 64 * 1024)
            flood_ += one;
    }

    // Runs the whole schedule and returns the collected figures. Times are counted from the first
    // call of nowMs, so the ramp takes its full three seconds only if that call came just before.
    Stats run(pid_t peer, long& rssBaseKb, long& rssConnectedKb) {
        rssBaseKb = procStatusKb(peer, "VmRSS");
        const double rampMs = 3000;
        // Kept as a member because handle sorts its samples by it: the flood starts at 6000 ms.
        floodFromMs_ = rampMs + 3000;
        // After the ramp, three seconds without a flood (every steady client polls once), then the
        // flood; fresh clients come all along.
        const double freshFromMs = rampMs + 500;
        // The end is an absolute time on the same clock, so the ramp and the quiet seconds are
        // part of the requested duration.
        const double endMs = seconds_ * 1000;
        int started = 0;
        double nextFresh = freshFromMs;
        bool floodStarted = false;
        bool rssTaken = false;
        std::vector<epoll_event> events(1024);
        while (nowMs() < endMs) {
            const double now = nowMs();
            // Ramp: the steady clients connect evenly over the ramp.
            const int due = std::min(clients_, static_cast<int>(clients_ * std::min(1.0, now / rampMs)) + 1);
            while (started < due) {
                open(Kind::Steady);
                ++started;
            }
            // Half a second after the ramp, so that late connects have settled, and well before
            // the flood, whose buffers would otherwise be counted as memory per client.
            if (!rssTaken && now > rampMs + 500) {
                rssConnectedKb = procStatusKb(peer, "VmRSS");
                rssTaken = true;
            }
            if (!floodStarted && now >= floodFromMs_) {
                for (int i = 0; i < flooders_; ++i)
                    open(Kind::Flooder);
                floodStarted = true;
            }
            // No fresh client starts in the last second, which leaves those already under way time
            // to get their answer.
            if (now >= nextFresh && now < endMs - 1000) {
                open(Kind::Fresh);
                // Advances by the plan and not from now, so a slow pass does not lower the rate of
                // ten a second; later passes catch up, one client each.
                nextFresh += 100;
            }
            // The earliest time is on top. tick puts the next poll 3 s ahead of now, so this loop
            // ends.
            while (!timers_.empty() && timers_.top().first <= now) {
                const int fd = timers_.top().second;
                timers_.pop();
                tick(fd, now);
            }
            // The wait of at most 1 ms bounds how late timed steps run when no socket is ready.
            // Epoll is level-triggered here, so sockets beyond the 1024 that fit are reported by a
            // later call.
            const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 1);
            for (int i = 0; i < n; ++i)
                handle(static_cast<int>(events[static_cast<size_t>(i)].data.fd),
                       events[static_cast<size_t>(i)].events);
        }
        // Polls and messages still unanswered, older than the receiver-failure time of 7 s.
        for (auto& [fd, c] : conns_) {
            if (c.kind != Kind::Steady)
                continue;
            // Younger requests may still be on their way and are not counted as lost. In a run of
            // 20 s these are the ones sent after 13 s.
            for (double t : c.polls)
                if (endMs - t > 7000)
                    ++lostPolls_;
            for (double t : c.messages)
                if (endMs - t > 7000)
                    ++lostReceipts_;
        }
        return stats_;
    }

    long lostPolls() const { return lostPolls_; }
    long lostReceipts() const { return lostReceipts_; }
    // Dropped connections have been erased from conns_, so a steady client that was cut off lowers
    // this count.
    int steadyConnected() const {
        return static_cast<int>(std::count_if(conns_.begin(), conns_.end(), [](const auto& kv) {
            return kv.second.kind == Kind::Steady && kv.second.connected;
        }));
    }

private:
    // Starts a connection without blocking the loop. The outcome is handled in handle, even if
    // connect succeeds at once, since the socket then reports itself writable.
    void open(Kind kind) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ++stats_.connectFailures;
            return;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // EINPROGRESS is the normal result for a non-blocking connect; other errors mean that no
        // connection will come.
        if (rc != 0 && errno != EINPROGRESS) {
            ++stats_.connectFailures;
            ::close(fd);
            return;
        }
        Conn& c = conns_[fd];
        c = Conn{};
        c.kind = kind;
        c.fd = fd;
        c.connectStarted = nowMs();
        epoll_event ev{};
        // Becoming writable is the sign that the connect has finished.
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }

    // Erases the Conn, so references to it are dead afterwards and callers must return at once.
    // Inside this class a plain close or send means the member; the system calls need the leading
    // colons.
    void close(int fd, bool reopenFlooder) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        // Copied before the erase, because it is still needed to decide on the reopening.
        const Kind kind = conns_[fd].kind;
        conns_.erase(fd);
        if (reopenFlooder && kind == Kind::Flooder) {
            ++stats_.floodDrops;
            // The new socket may well get the descriptor number just released, which is why the
            // old entry has to be gone first.
            open(Kind::Flooder);
        }
    }

    void send(Conn& c, const std::string& frame) {
        const ssize_t n = ::send(c.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        (void)n; // a poll or message is small; a full send buffer shows as a missing answer
    }

    // Sends one poll and plans the next, so each steady client keeps one timer going. For a
    // connection that is gone the timer is not renewed and the chain ends here.
    void tick(int fd, double now) {
        auto it = conns_.find(fd);
        if (it == conns_.end() || !it->second.connected)
            return;
        Conn& c = it->second;
        send(c, "{\"cmd\":100}\x03");
        // Recorded whether or not the send went through, so a poll that did not get out ends up as
        // unanswered.
        c.polls.push_back(now);
        ++stats_.pollsSent;
        // Now and then a message: one in ten polls brings one.
        if (std::uniform_int_distribution<int>(0, 9)(rng_) == 0) {
            const int trid = c.nextTrid++;
            send(c, "{\"cmd\":102,\"trid\":" + std::to_string(trid) +
                        ",\"aes\":20,\"rec\":0,\"cust\":\"5078\",\"wnum\":1,\"evx\":\"Einbruch\"}\x03");
            c.messages.push_back(now);
            ++stats_.messagesSent;
        }
        // Counted from this pass and not from the planned time, so a delayed client does not send
        // several polls in a row to catch up.
        timers_.push({now + 3000, fd});
    }

    // Serves one ready socket: first the outcome of its connect, then writing for a flooder or
    // reading and parsing for the others.
    void handle(int fd, uint32_t events) {
        auto it = conns_.find(fd);
        // An earlier event of the same batch may have closed this descriptor.
        if (it == conns_.end())
            return;
        Conn& c = it->second;
        if (!c.connected && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            // A writable socket can also mean a failed connect; SO_ERROR tells the two apart.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                ++stats_.connectFailures;
                close(fd, c.kind == Kind::Flooder);
                return;
            }
            c.connected = true;
            epoll_event ev{};
            ev.data.fd = fd;
            // Steady and fresh clients stop watching for writable, since an idle socket is nearly
            // always writable and would wake the loop without end. Flooders watch nothing but that
            // and leave the peer's answers unread.
            ev.events = c.kind == Kind::Flooder ? EPOLLOUT : EPOLLIN;
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
            const double now = nowMs();
            if (c.kind == Kind::Steady) {
                // The first poll at a random point of the first 3 s, as clients start at random.
                timers_.push({now + std::uniform_real_distribution<double>(0, 3000)(rng_), fd});
            } else if (c.kind == Kind::Fresh) {
                send(c, "{\"cmd\":100}\x03");
                c.polls.push_back(now);
            }
            // A flooder goes on and writes at once. For the others, input already waiting is
            // reported again by the next epoll_wait.
            if (c.kind != Kind::Flooder)
                return;
        }
        if (c.kind == Kind::Flooder) {
            if (events & (EPOLLERR | EPOLLHUP)) {
                close(fd, true);
                return;
            }
            // One send per event, so a flooder cannot hold up the loop. When the buffers are full,
            // EAGAIN ends the turn until the socket is writable again.
            const ssize_t n = ::send(fd, flood_.data(), flood_.size(), MSG_NOSIGNAL);
            if (n > 0)
                stats_.floodBytes += n;
            else if (n < 0 && errno != EAGAIN)
                close(fd, true); // dropped by the peer: it comes back at once
            return;
        }
        char buf[16384];
        // Reads until the socket is empty, gathering everything before parsing; only EAGAIN or
        // EINTR leads on to the parser.
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.input.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(fd, false);
                return;
            }
            break;
        }
        // Taken once after reading, so frames that arrived together share one arrival time and
        // parsing adds nothing to the figures.
        const double now = nowMs();
        size_t start = 0;
        // Frames end with 0x03. start moves past each complete one, and an unfinished frame stays
        // for the next call.
        for (size_t etx; (etx = c.input.find('\x03', start)) != std::string::npos; start = etx + 1) {
            const std::string frame = c.input.substr(start, etx - start);
            // The answer is matched to the oldest open poll by order alone. With polls sent at
            // 3000 and 6000, an answer at 6010 is booked to the first, giving 3010 ms. An answer
            // with no open poll is ignored.
            if (frame.find("\"cmd\":101") != std::string::npos && !c.polls.empty()) {
                const double sent = c.polls.front();
                c.polls.pop_front();
                if (c.kind == Kind::Fresh) {
                    // A poll sent at 5990 and answered at 6100 is thus a quiet sample of 110 ms,
                    // although the flood had begun.
                    if (sent < floodFromMs_) {
                        stats_.quietFreshPollToAnswer.push_back(now - sent);
                    } else {
                        stats_.freshPollToAnswer.push_back(now - sent);
                        // Includes the time the connect itself took, which the poll figure leaves
                        // out; it is kept for the flood phase alone.
                        stats_.freshConnectToAnswer.push_back(now - c.connectStarted);
                    }
                    c.input.clear();
                    close(fd, false);
                    // close has erased c, so neither the loop nor the erase below may touch it
                    // again.
                    return;
                }
                (sent < floodFromMs_ ? stats_.quietSteadyPoll : stats_.steadyPoll).push_back(now - sent);
            } else if (frame.find("\"cmd\":103") != std::string::npos && !c.messages.empty()) {
                // Receipts too are matched by order, not by the trid that the message carried.
                const double sentAt = c.messages.front();
                (sentAt < floodFromMs_ ? stats_.quietReceipt : stats_.receipt).push_back(now - sentAt);
                c.messages.pop_front();
            } else if (frame.find("\"cmd\":104") != std::string::npos) {
                ++stats_.acks;
            }
        }
        // Drops the parsed frames in one go. With 12 bytes of a whole frame and 5 of the next,
        // start is 12 and 5 bytes remain.
        c.input.erase(0, start);
    }

    int port_;
    int clients_;
    int flooders_;
    double seconds_;
    double floodFromMs_ = 0; // when the flooders start
    int epoll_;
    std::string flood_;
    std::unordered_map<int, Conn> conns_;
    // std::greater turns the queue round so that the earliest time is on top; pairs compare by
    // time first, then by descriptor.
    std::priority_queue<std::pair<double, int>, std::vector<std::pair<double, int>>, std::greater<>> timers_;
    // A fixed seed repeats the same sequence of random numbers in each run, which helps when
    // comparing two builds.
    std::mt19937 rng_{42};
    Stats stats_;
    long lostPolls_ = 0;
    long lostReceipts_ = 0;
};

} // namespace

// Returns 0 when all steady clients were served, 1 when the peer could not be used or clients went
// unanswered, and 2 for wrong arguments.
int main(int argc, char** argv) {
    int clients = 3000;
    int flooders = 50;
    double seconds = 20;
    std::string program = VELTRA_NSL_PEER; // --peer: another build of it, to compare
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        // Values are clamped, not rejected: text that is no number reads as 0 and becomes 1 client
        // here. An option without its value falls through to the usage text.
        if (a == "--clients" && hasValue)
            clients = std::clamp(std::atoi(argv[++i]), 1, 20000);
        else if (a == "--flooders" && hasValue)
            flooders = std::clamp(std::atoi(argv[++i]), 0, 1000);
        else if (a == "--seconds" && hasValue)
            seconds = std::clamp(std::atof(argv[++i]), 8.0, 600.0);
        else if (a == "--peer" && hasValue)
            program = argv[++i];
        else if (a.rfind("--benchmark_", 0) == 0)
            continue; // `make bench` hands these to every program
        else {
            std::fprintf(stderr,
                         "usage: %s [--clients N] [--flooders N] [--seconds S (8..600)] [--peer PROGRAM]\n",
                         argv[0]);
            return 2;
        }
    }
    // A write to a closed pipe or socket then returns an error instead of ending the program.
    // Ignored signals stay ignored in the child that is started below.
    std::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    // Each client needs a descriptor here and another in the peer. The child inherits the raised
    // soft limit, so this has to come before the spawn.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    const int port = freePort();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The peer prints every frame; here that output goes nowhere, its cost stays in the figures.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // posix_spawn wants a null-terminated array of non-const char pointers. They point into
    // program and listen, which must stay alive until the call is made.
    char* peerArgs[] = {program.data(),
                        const_cast<char*>("--listen"),
                        const_cast<char*>(listen.c_str()),
                        const_cast<char*>("--ack-delay"),
                        const_cast<char*>("1000"),
                        nullptr};
    pid_t peer = 0;
    // The name is taken as a path; posix_spawn does not search PATH.
    if (posix_spawn(&peer, program.c_str(), &actions, nullptr, peerArgs, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", program.c_str());
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Wait until it listens.
    bool up = false;
    // Up to 200 tries with 20 ms between them, about 4 s in all. The probe that succeeds is closed
    // at once, so the peer sees one short connection before the load.
    for (int i = 0; i < 200 && !up; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (!up)
            ::usleep(20000);
    }
    if (!up) {
        std::fprintf(stderr, "the peer does not listen on %s\n", listen.c_str());
        ::kill(peer, SIGKILL);
        ::waitpid(peer, nullptr, 0);
        return 1;
    }

    std::printf("veltra-nsl-peer under load: %d clients polling every 3 s (one message per ten polls), "
                "%d flooders from 6 s, a fresh client every 100 ms from 3.5 s, %.0f s\n",
                clients, flooders, seconds);
    std::fflush(stdout);
    // This first call sets the zero of the clock. An earlier one, say in the waiting loop above,
    // would use up part of the ramp.
    nowMs();
    Load load(port, clients, flooders, seconds);
    long rssBase = 0;
    long rssConnected = 0;
    const Stats s = load.run(peer, rssBase, rssConnected);
    // CPU time and peak memory are read before the peer is stopped, since its /proc entry goes
    // away once waitpid has collected it.
    const double cpu = procCpuSeconds(peer);
    const long peak = procStatusKb(peer, "VmHWM");
    const int connected = load.steadyConnected();
    ::kill(peer, SIGTERM);
    int status = 0;
    ::waitpid(peer, &status, 0);

    std::printf("\n%-34s %8s %9s %9s %9s\n", "answer time (ms)", "count", "p50", "p99", "max");
    std::printf("before the flood (3.5 to 6 s):\n");
    printRow("fresh client: poll to answer", s.quietFreshPollToAnswer);
    printRow("steady clients: poll to answer", s.quietSteadyPoll);
    printRow("steady clients: message to receipt", s.quietReceipt);
    std::printf("during the flood:\n");
    printRow("fresh client: connect to answer", s.freshConnectToAnswer);
    printRow("fresh client: poll to answer", s.freshPollToAnswer);
    printRow("steady clients: poll to answer", s.steadyPoll);
    printRow("steady clients: message to receipt", s.receipt);
    // The difference of two percentiles, not the percentile of differences. An empty list counts
    // as 0, and a negative result means the flood phase was the quicker one.
    const double delay = percentile(s.freshPollToAnswer, 0.99) - percentile(s.quietFreshPollToAnswer, 0.99);
    const double steadyDelay = percentile(s.steadyPoll, 0.99) - percentile(s.quietSteadyPoll, 0.99);
    std::printf(
        "added by the flood at p99: fresh clients %.2f ms, steady clients %.2f ms (goal: at most 100)\n",
        delay, steadyDelay);
    std::printf("\nsteady clients connected at the end  %d of %d (connect failures %ld)\n", connected,
                clients, s.connectFailures);
    std::printf("polls sent %ld, unanswered after 7 s %ld; messages sent %ld, without receipt after 7 s %ld, "
                "acknowledgements %ld\n",
                s.pollsSent, load.lostPolls(), s.messagesSent, load.lostReceipts(), s.acks);
    std::printf("flood: %.1f MB written, %ld flooders dropped by the peer (and reconnected)\n",
                static_cast<double>(s.floodBytes) / 1e6, s.floodDrops);
    // The memory per client is the growth between the two samples divided by the requested number
    // of clients, which the clamp keeps at 1 or more. The kB values are divided by 1024 to give
    // MB.
    std::printf(
        "peer: peak RSS %.1f MB, RSS %.1f MB before and %.1f MB with %d clients (%.1f KB per client), "
        "CPU %.1f s in %.0f s (%.0f %% of one core)\n",
        static_cast<double>(peak) / 1024, static_cast<double>(rssBase) / 1024,
        static_cast<double>(rssConnected) / 1024, clients,
        static_cast<double>(rssConnected - rssBase) / clients, cpu, seconds, 100 * cpu / seconds);
    // The verdict rests on the steady clients alone. Fresh clients, connect failures as such and
    // the printed goal of 100 ms do not change the exit code.
    const bool ok = load.lostPolls() == 0 && load.lostReceipts() == 0 && connected == clients;
    std::printf("%s\n", ok ? "every steady client answered" : "SOME STEADY CLIENTS WERE NOT ANSWERED");
    return ok ? 0 : 1;
}
