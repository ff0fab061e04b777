// The telegram codec, in nanoseconds per telegram: building and serializing the requests the
// driver sends most, parsing the replies it receives most, and decoding what the dispatcher
// reads from them. None of it does I/O, so these are the CPU costs that sit on top of the line
// time of every exchange.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "kxlog.h"
#include "xbpitele.h"

namespace {

// Content of a reply (type byte and blocks, no length byte, no check byte).
using Content = std::vector<unsigned char>;

void putValueBlock(Content& c, double value, unsigned char decimals, unsigned char unit,
                   unsigned char code) {
    c.push_back(0x48);
    unsigned char v[5];
    XBPITeleBlock::encodeValue(value, v);
    c.insert(c.end(), v, v + 5);
    c.push_back(static_cast<unsigned char>(decimals << 4));
    c.push_back(unit);
    c.push_back(code);
}

// The status-and-weight reply to EReqAll: the frame that carries every polled weight.
Content allReply() {
    Content c{0x61, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    putValueBlock(c, 12.345, 3, 3 /* kg */, 0x04 /* gross, stable */);
    return c;
}

// The tare read-back: three tare values.
Content tareReply() {
    Content c{0x61};
    putValueBlock(c, 1.5, 2, 3, 0x08);
    putValueBlock(c, 0.25, 2, 3, 0x09);
    putValueBlock(c, 0.0, 2, 3, 0x0B);
    return c;
}

// A benchmark of a path the driver never takes would be worthless: the replies above must read
// the way the dispatcher expects them to.
bool repliesDecodeAsIntended() {
    const Content all = allReply();
    const XBPITelegram a(all.data(), static_cast<unsigned char>(all.size()));
    VTValueAndUnit weight;
    if (a.blockCount() != 2 || a.truncated() || a.block(0)->kind() != EBlockStatus ||
        !a.block(1)->getValueAndUnit(weight) || !a.block(1)->valueIsGross())
        return false;
    const Content tare = tareReply();
    const XBPITelegram t(tare.data(), static_cast<unsigned char>(tare.size()));
    return t.blockCount() == 3 && t.block(0)->valueIsTara() && t.block(1)->valueIsAppl1Tara();
}

void BM_SerializeRequest(benchmark::State& state) {
    const auto kind = static_cast<ERequestKind>(state.range(0));
    unsigned char out[255];
    for (auto _ : state) {
        XBPITelegram request(kind);
        request.setAddress(1);
        benchmark::DoNotOptimize(request.serialize(out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerializeRequest)->ArgName("kind")->Arg(EReqAll)->Arg(EReqZero)->Arg(EReqStatus);

void BM_SerializeTareValue(benchmark::State& state) {
    const VTValueAndUnit value(2.5, RWCString("kg"), 2);
    unsigned char out[255];
    for (auto _ : state) {
        XBPITelegram request(EReqTareValue, value);
        benchmark::DoNotOptimize(request.serialize(out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerializeTareValue);

void parseBench(benchmark::State& state, const Content& content) {
    for (auto _ : state) {
        XBPITelegram reply(content.data(), static_cast<unsigned char>(content.size()));
        benchmark::DoNotOptimize(reply.blockCount());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
}

void BM_ParseAllReply(benchmark::State& state) { parseBench(state, allReply()); }
BENCHMARK(BM_ParseAllReply);

void BM_ParseTareReply(benchmark::State& state) { parseBench(state, tareReply()); }
BENCHMARK(BM_ParseTareReply);

// The worst a frame can carry: 254 content bytes, more blocks than a telegram keeps.
void BM_ParseLongestFrame(benchmark::State& state) {
    Content c{0x61};
    while (c.size() + 9 <= 254) putValueBlock(c, 1.0, 2, 3, 0x04);
    while (c.size() < 254) c.push_back(0x00);
    parseBench(state, c);
}
BENCHMARK(BM_ParseLongestFrame);

// What the dispatcher reads from a polled weight: the status tests, then value, unit and
// stability.
void BM_DecodeAllReply(benchmark::State& state) {
    const Content c = allReply();
    const XBPITelegram reply(c.data(), static_cast<unsigned char>(c.size()));
    for (auto _ : state) {
        const XBPITeleBlock* status = reply.block(0);
        const XBPITeleBlock* value = reply.block(1);
        bool flags = status->statusIsError() || status->statusIsBusy() || status->statusIsTempError();
        VTValueAndUnit weight;
        bool ok = value->getValueAndUnit(weight);
        benchmark::DoNotOptimize(flags);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(value->valueIsUnstable());
        benchmark::DoNotOptimize(weight);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAllReply);

void BM_DecodeValue(benchmark::State& state) {
    unsigned char bytes[5];
    XBPITeleBlock::encodeValue(12.345, bytes);
    const XBPITeleBlock block;
    for (auto _ : state) {
        double value = 0;
        benchmark::DoNotOptimize(block.decodeValue(bytes, value));
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeValue);

void BM_EncodeValue(benchmark::State& state) {
    double value = 12.345;
    unsigned char out[5];
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        XBPITeleBlock::encodeValue(value, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeValue);

// Parse and decode together: the whole CPU cost of one polled weight above the link.
void BM_ParseAndDecodeAllReply(benchmark::State& state) {
    const Content c = allReply();
    for (auto _ : state) {
        XBPITelegram reply(c.data(), static_cast<unsigned char>(c.size()));
        VTValueAndUnit weight;
        bool ok = reply.blockCount() == 2 && !reply.block(0)->statusIsError() &&
                  reply.block(1)->getValueAndUnit(weight);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(weight);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndDecodeAllReply);

// The trace line the driver writes for every byte it reads, with its level off (as by default):
// one look at the active levels, nothing built or formatted.
void BM_ByteTraceLineLevelOff(benchmark::State& state) {
    unsigned char c = 0x5a;
    for (auto _ : state) {
        benchmark::DoNotOptimize(c);
        KXLogLine(2230) << "XBPIComm::readChar() " << std::hex << static_cast<unsigned>(c);
    }
}
BENCHMARK(BM_ByteTraceLineLevelOff);

}  // namespace

int main(int argc, char** argv) {
    if (!repliesDecodeAsIntended()) {
        std::fprintf(stderr, "bench_codec: the sample replies no longer decode as polled weights\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
