// The link's receive path against OpenSSL doing the bare work, and the processing tick.
//
// receive300/ours: encrypted frames of 300-character messages handed to the engine's socket as
//   if they had arrived: line split, the receive procedure (code page, log line, decrypt, cut
//   after the brace) and the queue. The log lines go to a listener that counts their characters.
// receive300/raw: the same steps in the best raw way: the frames split at ETX, each piece made
//   a text for its "<<" log line, Base64-decoded with EVP_DecodeBlock, decrypted with EVP
//   AES-128-CBC under a key set once (only the IV changes per frame), made a text, cut after the
//   first brace and queued; the log lines go to the same kind of listener.
// socket300/ours: one 300-character frame written to a loopback TCP connection and taken off it by
//   the link's socket in the event loop (the runner's epoll dispatcher): readable event, read,
//   line split, one dataAvailable. Per iteration the writer sends one frame and the loop runs
//   until its line has arrived, as in a load run, where nearly every frame is a readable event
//   of its own.
// socket300/raw: the same frame over the same kind of connection, taken the best raw way: poll()
//   for the descriptor, one recv() into a reused buffer, the line cut at its ETX into its own
//   array and handed to a listener.
// tick/drain1000: 1,000 queued texts taken by 1,000 processing ticks (parse, "<" log line);
//   the time per tick is the figure. At one text per 10 ms tick, 100 texts per second is the
//   designed rate, whatever a tick costs.
#include "RatioMain.h"

#include "EpollDispatcher.h"
#include "HexToBytes.h"
#include "LinkEngine.h"
#include "TAESEncryption.h"
#include "WSocket.h"

#include <QCoreApplication>
#include <QQueue>

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include <functional>
#include <stdexcept>

using namespace veltra;

namespace {

constexpr int kFramesPerBatch = 100;
const QByteArray kKeyHex = QByteArrayLiteral("2b7e151628aed2a6abf7158809cf4f3c");

void ensureApp() {
    static int argc = 1;
    static char name[] = "bench_link";
    static char* argv[] = {name, nullptr};
    static bool dispatcherSet = [] {
        // The event loop of veltra-aes-run, where the load runs spend their socket time.
        QCoreApplication::setEventDispatcher(new EpollDispatcher);
        return true;
    }();
    static QCoreApplication app(argc, argv);
    (void)dispatcherSet;
}

// A listening socket on 127.0.0.1 with a port of the system's choosing.
struct Listener {
    int fd = -1;
    quint16 port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no listening socket");
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int accept() const {
        const int peer = ::accept(fd, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return peer;
    }
};

QByteArray message300(int i) {
    QByteArray s = "{\"cmd\":104,\"trid\":" + QByteArray::number(i) +
                   ",\"quittime\":\"2024-05-06T07:08:09.123Z\",\"txt\":\"";
    while (s.size() < 298)
        s.append(static_cast<char>('a' + s.size() % 26));
    s.append("\"}");
    return s;
}

QByteArray plainFrame300() {
    return message300(0) + '\x03';
}

// kFramesPerBatch encrypted frames, each ended by ETX, as one stream.
QByteArray encryptedBatch() {
    TAESEncryption c;
    c.setOutputFormat(TConvertType::base64);
    c.setUnicode(TUnicode::noUni);
    c.Setkey(HexToBytes(kKeyHex));
    QByteArray stream;
    for (int i = 0; i < kFramesPerBatch; ++i) {
        const QByteArray msg = message300(i);
        if (msg.size() != 300)
            throw std::logic_error("message is not 300 characters");
        stream += c.encryptBytes(msg);
        stream += '\x03';
    }
    return stream;
}

void BM_Receive300Ours(benchmark::State& state) {
    ensureApp();
    const QByteArray stream = encryptedBatch();
    LinkEngine engine;
    engine.start(QString());
    engine.crypt().Setkey(HexToBytes(kKeyHex));
    qint64 logged = 0;
    QObject::connect(&engine, &LinkEngine::logLine,
                     [&logged](const QString& line) { logged += line.size(); });
    for (auto _ : state) {
        engine.ws().feedForTesting(stream);
        state.PauseTiming();
        if (engine.receivequeue().size() != kFramesPerBatch) {
            state.SkipWithError("frames were not queued");
            break;
        }
        engine.start(QString()); // empties the queue
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFramesPerBatch);
}

void BM_Receive300Raw(benchmark::State& state) {
    const QByteArray stream = encryptedBatch();
    const QByteArray key = HexToBytes(kKeyHex);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The key schedule once; each frame sets only its IV.
    if (EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.constData()), nullptr) != 1)
        state.SkipWithError("key refused");
    unsigned char decoded[512];
    unsigned char plain[512];
    QQueue<QString> queue;
    qint64 logged = 0;
    // The listener of the log lines, called the way a signal calls it.
    std::function<void(const QString&)> listener = [&logged](const QString& line) { logged += line.size(); };
    benchmark::DoNotOptimize(listener);
    for (auto _ : state) {
        qsizetype start = 0;
        for (;;) {
            const qsizetype etx = stream.indexOf('\x03', start);
            if (etx < 0)
                break;
            const char* piece = stream.constData() + start;
            const int size = static_cast<int>(etx - start);
            listener(u"<<" + QLatin1StringView(piece, size));
            const int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(piece), size);
            const int padding = stream.at(etx - 1) == '=' ? (stream.at(etx - 2) == '=' ? 2 : 1) : 0;
            const int len = n - padding;
            int n1 = 0;
            int n2 = 0;
            if (n < 32 || EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, decoded) != 1 ||
                EVP_DecryptUpdate(ctx, plain, &n1, decoded + 16, len - 16) != 1 ||
                EVP_DecryptFinal_ex(ctx, plain + n1, &n2) != 1) {
                state.SkipWithError("decryption failed");
                break;
            }
            QString text = QString::fromLatin1(reinterpret_cast<const char*>(plain), n1 + n2);
            const qsizetype brace = text.indexOf(u'}');
            if (brace >= 0)
                text.remove(brace + 1, 10);
            queue.enqueue(std::move(text));
            start = etx + 1;
        }
        state.PauseTiming();
        if (queue.size() != kFramesPerBatch || queue.head().size() != 300) {
            state.SkipWithError("frames were not queued");
            break;
        }
        queue.clear();
        state.ResumeTiming();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations() * kFramesPerBatch);
}

void BM_Socket300Ours(benchmark::State& state) {
    ensureApp();
    const Listener listener;
    const QByteArray frame = plainFrame300();
    WSocket ws;
    ws.setAddr(QStringLiteral("127.0.0.1"));
    ws.setPort(QString::number(listener.port));
    qint64 lines = 0;
    qint64 bytes = 0;
    QObject::connect(&ws, &WSocket::dataAvailable, [&](const QByteArray& f) {
        ++lines;
        bytes += f.size();
    });
    ws.Connect();
    const int peer = listener.accept();
    while (!ws.isConnected() && ws.lastErrorText().isEmpty())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (!ws.isConnected()) {
        state.SkipWithError("no connection");
        ::close(peer);
        return;
    }
    for (auto _ : state) {
        const qint64 want = lines + 1;
        if (::send(peer, frame.constData(), std::size_t(frame.size()), MSG_NOSIGNAL) != frame.size()) {
            state.SkipWithError("send failed");
            break;
        }
        while (lines < want)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    if (bytes != lines * frame.size())
        state.SkipWithError("frames arrived damaged");
    ws.abort();
    ::close(peer);
    state.SetItemsProcessed(state.iterations());
}

void BM_Socket300Raw(benchmark::State& state) {
    const Listener listener;
    const QByteArray frame = plainFrame300();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listener.port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("no connection");
        ::close(fd);
        return;
    }
    const int peer = listener.accept();
    std::array<char, 16 * 1024> buffer{};
    qint64 lines = 0;
    qint64 bytes = 0;
    std::function<void(const QByteArray&)> listener2 = [&](const QByteArray& f) {
        ++lines;
        bytes += f.size();
    };
    benchmark::DoNotOptimize(listener2);
    for (auto _ : state) {
        const qint64 want = lines + 1;
        if (::send(peer, frame.constData(), std::size_t(frame.size()), MSG_NOSIGNAL) != frame.size()) {
            state.SkipWithError("send failed");
            break;
        }
        while (lines < want) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, -1);
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0)
                continue;
            const char* from = buffer.data();
            const char* const end = from + n;
            while (const char* etx =
                       static_cast<const char*>(std::memchr(from, '\x03', std::size_t(end - from)))) {
                listener2(QByteArray(from, etx + 1 - from));
                from = etx + 1;
            }
        }
    }
    if (bytes != lines * frame.size())
        state.SkipWithError("frames arrived damaged");
    ::close(peer);
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

void BM_TickDrain1000(benchmark::State& state) {
    ensureApp();
    constexpr int kTexts = 1000;
    QByteArray stream;
    for (int i = 0; i < kTexts; ++i)
        stream += "{\"cmd\":101,\"trid\":" + QByteArray::number(i) + "}\x03";
    LinkEngine engine;
    engine.start(QString());
    for (auto _ : state) {
        state.PauseTiming();
        engine.ws().feedForTesting(stream);
        state.ResumeTiming();
        for (int i = 0; i < kTexts; ++i)
            engine.processTick();
        if (!engine.receivequeue().isEmpty()) {
            state.SkipWithError("queue not drained");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kTexts);
    state.counters["per_tick"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kTexts),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_Receive300Ours)->Name("receive300/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Receive300Raw)->Name("receive300/raw")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Socket300Ours)->Name("socket300/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Socket300Raw)->Name("socket300/raw")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickDrain1000)->Name("tick/drain1000")->Unit(benchmark::kMicrosecond);

VELTRA_BENCH_RATIO_MAIN()
