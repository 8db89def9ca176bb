// Record channel on large screen frames, against the work it cannot avoid, measured in the same
// run on the same bytes:
//   - Encode and Decode: the envelope of a Frame message with 4 KiB tiles, and reading it back
//     into owned tiles, against one copy of the same number of bytes into a fresh buffer (the
//     floor of any encoding or decoding that owns its output).
//   - Send: Sender::send of that message over loopback TCP, against ChaCha20-Poly1305 sealing of
//     the encoded bytes plus writing them as one frame on the same kind of connection.
//   - Seal: ChaCha20-Poly1305 of the encoded bytes alone, for scale.
//   - Receive: Receiver::recv of that message's record over loopback TCP, the message dropped
//     each time, against reading the record into one kept buffer and opening it in place (the
//     kernel's copy and the decryption), and against reading it into a fresh buffer, opening it
//     and decoding it into tiles of their own (how each record used to be taken).
// The baselines seal and open with libsodium, as the channel did; the channel now uses
// OpenSSL's implementation of the same cipher, which is faster on processors with wide vectors.
//   - DecodeShared: reading the envelope back with its tiles left in place, against Decode.
// Sizes are 1 MiB and 8 MiB of tile data (256 and 2048 tiles; a 4K keyframe has 2040).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <boost/asio.hpp>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <span>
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
    // Tall enough for the grid to hold every tile (60 to a row), which a reader checks.
    Frame frame{.seq = 1, .width = 3840, .height = 2240, .key = true, .tiles = {}};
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

// One loopback connection: the benchmark uses the near end, a thread of the caller's the far end.
struct Loopback {
    asio::io_context io;
    std::shared_ptr<tcp::socket> near;
    tcp::socket far{io};

    Loopback() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        far = acceptor.accept();
        near = std::make_shared<tcp::socket>(std::move(client));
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

// A connection whose far end a thread reads and throws away until it closes.
struct Sink : Loopback {
    std::thread drain;

    Sink() {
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
};

// A connection whose far end a thread writes one frame over and over until the near end closes.
struct Source : Loopback {
    std::thread feed;

    explicit Source(const proto::Bytes& body) {
        feed = std::thread([this, body] {
            const auto length = static_cast<std::uint32_t>(body.size());
            const std::array<std::uint8_t, 4> header{
                static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
            const std::array<asio::const_buffer, 2> frame{asio::buffer(header), asio::buffer(body)};
            boost::system::error_code error;
            while (!error) asio::write(far, frame, error);
        });
    }
    ~Source() {
        boost::system::error_code ignored;
        near->close(ignored);
        feed.join();
    }
};

// The record of the benchmark's frame message, sealed under counter 0: the receivers below are
// set back to counter 0 before each record, so the same record can be sent again and again.
proto::Bytes sealed_record(std::size_t total_bytes) {
    const auto plain = *proto::encode(message_of(total_bytes));
    const auto key = bench_key();
    const auto nonce = session::channel::nonce(0);
    proto::Bytes sealed(plain.size() + session::channel::TAG_BYTES);
    unsigned long long length = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &length, plain.data(), plain.size(),
                                              label(), proto::constants::RECORD_LABEL.size(),
                                              nullptr, nonce.data(), key.data());
    return sealed;
}

bool open_in_place(std::span<std::uint8_t> record) {
    const auto key = bench_key();
    const auto nonce = session::channel::nonce(0);
    const std::size_t plain = record.size() - session::channel::TAG_BYTES;
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(
               record.data(), nullptr, record.data(), plain, record.data() + plain, label(),
               proto::constants::RECORD_LABEL.size(), nonce.data(), key.data()) == 0;
}

void BM_ReceiveFloor(benchmark::State& state) {
    const auto record = sealed_record(state.range(0));
    Source source(record);
    proto::Bytes kept;
    for (auto _ : state) {
        source.run([&]() -> asio::awaitable<void> {
            const auto room = [&kept](std::size_t length) {
                if (kept.size() < length) kept.resize(length);
                return std::span<std::uint8_t>(kept).first(length);
            };
            const auto read = co_await proto::frame::read_frame_into(*source.near, room);
            if (!read || !*read || !open_in_place(std::span(kept).first(**read))) std::terminate();
        });
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(record.size()));
}

void BM_ReceiveCopying(benchmark::State& state) {
    const auto record = sealed_record(state.range(0));
    Source source(record);
    for (auto _ : state) {
        source.run([&]() -> asio::awaitable<void> {
            auto read = co_await proto::frame::read_frame(*source.near);
            if (!read || !*read || !open_in_place(**read)) std::terminate();
            const auto plain = std::span(**read).first(record.size() - session::channel::TAG_BYTES);
            auto decoded = proto::decode<SessionMsg>(plain);
            if (!decoded) std::terminate();
            benchmark::DoNotOptimize(&*decoded);
        });
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(record.size()));
}

void BM_Receive(benchmark::State& state) {
    const auto record = sealed_record(state.range(0));
    Source source(record);
    session::channel::Receiver receiver(source.near, bench_key());
    for (auto _ : state) {
        source.run([&]() -> asio::awaitable<void> {
            receiver.set_counter_for_testing(0);
            auto received = co_await receiver.recv();
            if (!received || !*received) std::terminate();
            benchmark::DoNotOptimize(&**received);
        });
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(record.size()));
}

void BM_DecodeShared(benchmark::State& state) {
    const auto bytes =
        std::make_shared<const proto::Bytes>(*proto::encode(message_of(state.range(0))));
    for (auto _ : state) {
        auto decoded = proto::decode_shared<SessionMsg>(*bytes, bytes);
        if (!decoded) std::terminate();
        benchmark::DoNotOptimize(&*decoded);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes->size()));
}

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
BENCHMARK(BM_DecodeShared)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceiveFloor)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceiveCopying)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Receive)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Seal)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SealAndWrite)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Send)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
