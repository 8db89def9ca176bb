// Record channel on large screen frames, against the work it cannot avoid, measured in the same
// run on the same bytes:
//   - Encode and Decode: the envelope of a Frame message with 4 KiB tiles, and reading it back
//     into owned tiles, against one copy of the same number of bytes into a fresh buffer (the
//     floor of any encoding or decoding that owns its output).
//   - Send: Sender::send of that message over loopback TCP, against ChaCha20-Poly1305 sealing of
//     the encoded bytes plus writing them as one frame on the same kind of connection.
//   - Seal: ChaCha20-Poly1305 of the encoded bytes alone, for scale.
// Sizes are 1 MiB and 8 MiB of tile data (256 and 2048 tiles; a 4K keyframe has 2040).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <boost/asio.hpp>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "proto/constants.hpp"
#include "proto/envelope.hpp"
#include "proto/frame.hpp"
#include "session/channel.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using proto::messages::Frame;
using proto::messages::SessionMsg;

constexpr std::size_t TILE_BYTES = 4096;

// libsodium picks its fast implementations in sodium_init; the baselines call it directly.
const bool sodium_started = sodium_init() >= 0;

SessionMsg frame_message(std::size_t total_bytes) {
    std::mt19937 random(7);
    Frame frame{.seq = 1, .width = 3840, .height = 2160, .key = true, .tiles = {}};
    const std::size_t count = total_bytes / TILE_BYTES;
    for (std::size_t i = 0; i < count; ++i) {
        proto::Bytes data(TILE_BYTES);
        for (auto& b : data) b = static_cast<std::uint8_t>(random());
        frame.tiles.push_back({.x = static_cast<std::uint32_t>(i % 60) * 64,
                               .y = static_cast<std::uint32_t>(i / 60) * 64,
                               .w = 64,
                               .h = 64,
                               .data = std::move(data)});
    }
    return SessionMsg(std::move(frame));
}

const SessionMsg& message_of(std::size_t total_bytes) {
    static const SessionMsg one = frame_message(1 << 20);
    static const SessionMsg eight = frame_message(8 << 20);
    return total_bytes == (1u << 20) ? one : eight;
}

const unsigned char* label() {
    return reinterpret_cast<const unsigned char*>(proto::constants::RECORD_LABEL.data());
}

session::channel::Key bench_key() {
    session::channel::Key key{};
    key.fill(0x42);
    return key;
}

// One loopback connection whose far end a thread reads and throws away until it closes.
struct Sink {
    asio::io_context io;
    std::shared_ptr<tcp::socket> near;
    tcp::socket far{io};
    std::thread drain;

    Sink() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        far = acceptor.accept();
        near = std::make_shared<tcp::socket>(std::move(client));
        drain = std::thread([this] {
            std::vector<std::uint8_t> buffer(1 << 20);
            boost::system::error_code error;
            while (!error) far.read_some(asio::buffer(buffer), error);
        });
    }
    ~Sink() {
        boost::system::error_code ignored;
        near->shutdown(tcp::socket::shutdown_send, ignored);
        drain.join();
    }

    // Runs one coroutine to its end on this connection's context.
    template <class Body>
    void run(Body&& body) {
        asio::co_spawn(io, std::forward<Body>(body), [](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
        });
        io.run();
        io.restart();
    }
};

void BM_Copy(benchmark::State& state) {
    if (!sodium_started) state.SkipWithError("libsodium did not start");
    const auto bytes = *proto::encode(message_of(state.range(0)));
    for (auto _ : state) {
        proto::Bytes copy(bytes.size());
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_Encode(benchmark::State& state) {
    const SessionMsg& message = message_of(state.range(0));
    std::size_t size = 0;
    for (auto _ : state) {
        auto encoded = proto::encode(message);
        size = encoded->size();
        benchmark::DoNotOptimize(encoded->data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void BM_Decode(benchmark::State& state) {
    const auto bytes = *proto::encode(message_of(state.range(0)));
    for (auto _ : state) {
        auto decoded = proto::decode<SessionMsg>(bytes);
        if (!decoded) std::terminate();
        benchmark::DoNotOptimize(&*decoded);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_Seal(benchmark::State& state) {
    const auto plain = *proto::encode(message_of(state.range(0)));
    const auto key = bench_key();
    const auto nonce = session::channel::nonce(1);
    proto::Bytes sealed(plain.size() + session::channel::TAG_BYTES);
    for (auto _ : state) {
        unsigned long long length = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(
            sealed.data(), &length, plain.data(), plain.size(), label(),
            proto::constants::RECORD_LABEL.size(), nullptr, nonce.data(), key.data());
        benchmark::DoNotOptimize(sealed.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plain.size()));
}

void BM_SealAndWrite(benchmark::State& state) {
    const auto plain = *proto::encode(message_of(state.range(0)));
    const auto key = bench_key();
    Sink sink;
    std::uint64_t counter = 0;
    for (auto _ : state) {
        sink.run([&]() -> asio::awaitable<void> {
            const auto nonce = session::channel::nonce(counter++);
            proto::Bytes sealed(plain.size() + session::channel::TAG_BYTES);
            unsigned long long length = 0;
            crypto_aead_chacha20poly1305_ietf_encrypt(
                sealed.data(), &length, plain.data(), plain.size(), label(),
                proto::constants::RECORD_LABEL.size(), nullptr, nonce.data(), key.data());
            const auto written = co_await proto::frame::write_frame(*sink.near, sealed);
            if (!written) std::terminate();
        });
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plain.size()));
}

void BM_Send(benchmark::State& state) {
    const SessionMsg& message = message_of(state.range(0));
    const auto size = proto::encode(message)->size();
    Sink sink;
    session::channel::Sender sender(sink.near, bench_key());
    for (auto _ : state) {
        sink.run([&]() -> asio::awaitable<void> {
            const auto sent = co_await sender.send(message);
            if (!sent) std::terminate();
        });
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

}  // namespace

BENCHMARK(BM_Copy)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encode)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Seal)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SealAndWrite)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Send)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
