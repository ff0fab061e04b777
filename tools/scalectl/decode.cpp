/*
 * Turns hex arguments, traces, driver logs and binary captures into readable telegrams in three
 * passes. Input first becomes chunks, one per accepted line or one for a whole capture.
 * decodeChunks then joins neighbouring chunks of the same direction, port and zero handling into a
 * stream, which cutStream splits into items while describeFrame tells requests from replies. Last,
 * readInContext walks the finished items in order and judges a reply by the request still open on
 * its port. That pass depends on the request flag set during cutting and on the port kept at the
 * front of an item's time.
 */
#include "decode.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <map>
#include <iterator>
#include <sstream>

#include "failure.h"
#include "xbpiframe.h"
#include "xbpitele.h"

namespace scalectl {
namespace decode {

namespace {

// The value 0 to 15 of a hex digit in either case, or -1, which appendHexWord uses to refuse a
// word before it converts anything.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One word of hex: "0x6" (one byte), "6", "06", or a run of pairs "060109". False for anything
// else; `out` then holds what was appended before the fault.
bool appendHexWord(const std::string& word, std::vector<uint8_t>& out) {
    std::string w = word;
    // The size test leaves a lone "0x" unstripped; its 'x' then fails the digit check below.
    if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
        w = w.substr(2);
        if (w.size() > 2) {
            // The driver's trace writes a char with "%x", so a byte above 0x7F may read ffffffe0.
            if (w.size() != 8 || w.compare(0, 6, "ffffff") != 0) return false;
            // Keeps the low byte of a sign-extended char: "0xffffffe0" becomes "e0". Without the
            // 0x prefix the same eight digits are read as four bytes, FF FF FF E0.
            w = w.substr(6);
        }
    }
    // An odd run such as "601" is refused because it could be split as 6 01 or 60 1; a single
    // digit has just one reading.
    if (w.empty() || (w.size() > 2 && w.size() % 2 != 0)) return false;
    // The whole word is checked before the first push, so a refused word itself adds nothing to
    // `out`.
    for (char c : w)
        if (hexDigit(c) < 0) return false;
    if (w.size() <= 2) {
        out.push_back(static_cast<uint8_t>(w.size() == 1 ? hexDigit(w[0]) : hexDigit(w[0]) * 16 + hexDigit(w[1])));
        return true;
    }
    for (std::size_t i = 0; i < w.size(); i += 2)
        out.push_back(static_cast<uint8_t>(hexDigit(w[i]) * 16 + hexDigit(w[i + 1])));
    return true;
}

// Splits at white space and commas. A run of separators yields no empty word, so callers may look
// at the first character of a word without a size check. A carriage return at a line's end also
// falls away here.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> result;
    std::string word;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
            if (!word.empty()) result.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) result.push_back(word);
    return result;
}

// Appends the words from index `from` on. False when there are none, or at the first that is not
// hex; bytes of the words before it then stay in `out`, so the caller has to drop the chunk on
// false.
bool allHex(const std::vector<std::string>& ws, std::size_t from, std::vector<uint8_t>& out) {
    if (from >= ws.size()) return false;
    for (std::size_t i = from; i < ws.size(); ++i)
        if (!appendHexWord(ws[i], out)) return false;
    return true;
}

// Requires a dot and at least one digit, so "12.345678" is a time while "12" is left to be read as
// a hex byte.
bool isTimeStamp(const std::string& w) {
    bool dot = false, digit = false;
    for (char c : w) {
        if (c == '.') {
            if (dot) return false;
            dot = true;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            digit = true;
        } else {
            return false;
        }
    }
    return digit && dot;
}

// The host log's optional prefix "2026-12-22 05:23:53.123 ".
std::string logTime(const std::vector<std::string>& ws) {
    // The size tests come first because they make the fixed positions 4 and 7 of the date and 2
    // and 5 of the time valid to read.
    if (ws.size() >= 2 && ws[0].size() == 10 && ws[0][4] == '-' && ws[0][7] == '-' && ws[1].size() >= 8 &&
        ws[1][2] == ':' && ws[1][5] == ':')
        return ws[0] + " " + ws[1];
    return "";
}

// Tries the most specific form first and bare hex last. False means the line is to be skipped, and
// `chunk` may then be partly filled.
bool parseLine(const std::string& line, Chunk& chunk) {
    const std::vector<std::string> ws = words(line);
    if (ws.empty() || ws[0][0] == '#') return false;

    // Wire trace: [pN] SECONDS TX|RX BYTES
    std::size_t i = 0;
    std::string port;
    // Taking the port moves `i` on for the wire-trace test alone; the later forms start again from
    // the whole line or from word 0.
    if (ws[0].size() > 1 && ws[0][0] == 'p' && std::isdigit(static_cast<unsigned char>(ws[0][1]))) port = ws[i++];
    if (i + 1 < ws.size() && isTimeStamp(ws[i]) &&
        (ws[i + 1] == "TX" || ws[i + 1] == "RX" || ws[i + 1] == "tx" || ws[i + 1] == "rx")) {
        // The port goes in front of the time, as in "p2 12.345678"; portOf and readInContext get
        // it back from there by cutting at the first blank.
        chunk.time = (port.empty() ? "" : port + " ") + ws[i];
        chunk.direction = (ws[i + 1][0] == 'T' || ws[i + 1][0] == 't') ? Direction::Sent : Direction::Received;
        return allHex(ws, i + 2, chunk.bytes);
    }

    // Driver log: "...-NNN XBPIComm::sendRequest() 0x6 0x1 ..." and "...-NNN XBPIComm::readChar() 41"
    static const std::string sent = "XBPIComm::sendRequest() ";
    static const std::string read = "XBPIComm::readChar() ";
    // The search runs over the raw line, not over the words, since the marker ends in a blank that
    // splitting would have removed.
    std::size_t at = line.find(sent);
    if (at != std::string::npos) {
        chunk.time = logTime(ws);
        chunk.direction = Direction::Sent;
        return allHex(words(line.substr(at + sent.size())), 0, chunk.bytes);
    }
    at = line.find(read);
    if (at != std::string::npos) {
        chunk.time = logTime(ws);
        chunk.direction = Direction::Received;
        chunk.zeroIsSilence = true;
        const std::vector<std::string> rest = words(line.substr(at + read.size()));
        // "%x" of a byte: one or two digits, or eight for a negative char.
        std::string w = rest.empty() ? "" : rest[0];
        // The log has no 0x here, so appendHexWord would take "ffffffe0" for four bytes; the cut
        // leaves "e0". What is still longer than two digits is refused, and so is an empty word.
        if (w.size() == 8 && w.compare(0, 6, "ffffff") == 0) w = w.substr(6);
        return w.size() <= 2 && appendHexWord(w, chunk.bytes);
    }

    // A line of bare hex.
    return allHex(ws, 0, chunk.bytes);
}

// Any control character that is not common white space marks the data as binary. Bytes from 0x80
// up do not, so text with UTF-8 characters is still read line by line.
bool looksBinary(const std::string& data) {
    for (unsigned char c : data)
        if (c == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v')) return true;
    return false;
}

// One stream: bytes of consecutive chunks with one direction and source, each with the chunk it
// came from.
struct Stream {
    std::vector<uint8_t> bytes;
    // Runs parallel to `bytes`: chunkOf[i] is the index in the chunk list of the chunk that
    // brought bytes[i]. Both must grow together.
    std::vector<std::size_t> chunkOf;
    Direction direction = Direction::Unknown;
    bool zeroIsSilence = false;
};

// The port at the front of a chunk's time, or "". A log time such as "2026-12-22 05:23:53.123"
// also holds a blank but does not start with 'p', so it gives no port.
std::string portOf(const Chunk& c) {
    const std::size_t blank = c.time.find(' ');
    return (!c.time.empty() && c.time[0] == 'p' && blank != std::string::npos) ? c.time.substr(0, blank) : "";
}

// The reply types the scale sends; a frame without known direction that starts with one of them
// is taken as a reply even when its second byte is the request type.
bool isReplyType(uint8_t b) { return b != ETeleRequest && XBPITelegram::isRecognisedType(b); }

// Sets the request flag and the text from the frame's bytes. The frame must have at least its
// length and check bytes, as `count` is the size less these two and would wrap around otherwise.
// Frame 01 01 has a count of 0 and becomes "empty telegram".
void describeFrame(Item& item) {
    const std::vector<uint8_t>& f = item.bytes;
    const uint8_t* content = f.data() + 1;
    const std::size_t count = f.size() - 2;
    bool request = false;
    bool addressed = false;
    if (item.direction != Direction::Received && count >= 1) {
        // The request type in first place means no address. In second place it makes the first
        // byte an address, unless the direction is unknown and that byte is itself a reply type. A
        // received frame skips both tests and is a reply.
        if (content[0] == ETeleRequest)
            request = true;
        else if (count >= 2 && content[1] == ETeleRequest && (item.direction == Direction::Sent || !isReplyType(content[0])))
            request = addressed = true;
    }
    item.request = request;
    if (count == 0) {
        item.text = "empty telegram";
        return;
    }
    std::string prefix = request ? "request " : "reply ";
    if (addressed) {
        const int address = XBPITelegram::addressOfByte(content[0]);
        XBPITelegram t(content + 1, static_cast<unsigned char>(count - 1));
        // An address byte that maps to no address is shown raw in the prefix, and the telegram
        // after it is still described.
        if (address > 0) {
            t.setAddress(static_cast<unsigned char>(address));
        } else {
            char b[48];
            std::snprintf(b, sizeof b, "address byte %02X (no valid address) | ", content[0]);
            prefix += b;
        }
        item.text = prefix + t.describe();
    } else {
        XBPITelegram t(content, static_cast<unsigned char>(count));
        item.text = prefix + t.describe();
    }
}

// Walks the stream once, moving on by a whole frame or by a single byte. Items come out in stream
// order because the junk gathered so far is flushed before any other item is added.
void cutStream(const Stream& s, const std::vector<Chunk>& chunks, std::vector<Item>& items) {
    Item junk;
    auto flushJunk = [&] {
        if (!junk.bytes.empty()) items.push_back(junk);
        junk.bytes.clear();
    };
    // Takes the bytes from `from` up to but not including `to`. `from` must lie inside the stream,
    // since it also selects the chunk that gives the time.
    auto itemAt = [&](ItemKind kind, std::size_t from, std::size_t to) {
        Item it;
        it.kind = kind;
        it.time = chunks[s.chunkOf[from]].time;
        it.direction = s.direction;
        it.bytes.assign(s.bytes.begin() + static_cast<std::ptrdiff_t>(from), s.bytes.begin() + static_cast<std::ptrdiff_t>(to));
        return it;
    };
    const std::size_t n = s.bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const uint8_t b = s.bytes[i];
        // Only zeros between frames arrive here, because a complete frame is stepped over whole,
        // with the zeros in it. A silent zero also ends a run of junk, so bytes on either side
        // become separate items.
        if (b == 0 && s.zeroIsSilence) {
            flushJunk();
            ++i;
            continue;
        }
        const XBPIFramePiece piece = xbpiFramePieceAt(s.bytes.data(), n, i);
        if (piece.outcome == EFrameComplete) {
            flushJunk();
            Item it = itemAt(ItemKind::Telegram, i, piece.end);
            describeFrame(it);
            items.push_back(it);
            i = piece.end;
            continue;
        }
        if (piece.outcome == EFrameBadCheck) {
            flushJunk();
            Item it = itemAt(ItemKind::BadCheck, i, piece.end);
            char text[64];
            // `b` is the length byte and counts the content and the check byte, so b - 1 is the
            // content alone.
            std::snprintf(text, sizeof text, "bad check byte %02X (the bytes before it sum to %02X)", it.bytes.back(),
                          xbpiCheckByte(it.bytes.data() + 1, static_cast<unsigned char>(b - 1)));
            // Called for the request flag; the text it writes is replaced on the next line, so
            // this order has to stay.
            describeFrame(it);
            it.text = text;
            items.push_back(it);
            i = piece.end;
            continue;
        }
        if (piece.outcome == EFrameCutOff) {
            flushJunk();
            // Takes everything that is left, hence the return. With a length byte of 6 and three
            // bytes behind it the text reads "3 of 6 bytes".
            Item it = itemAt(ItemKind::Incomplete, i, n);
            it.text = "incomplete frame (length byte " + std::to_string(b) + ", " + std::to_string(n - i - 1) + " of " +
                      std::to_string(b) + " bytes)";
            items.push_back(it);
            return;
        }
        // The first byte of a run fixes the item's time; an empty range is taken here as the bytes
        // are added one at a time.
        if (junk.bytes.empty()) {
            junk = itemAt(ItemKind::Junk, i, i);
            junk.text = "no valid frame";
        }
        junk.bytes.push_back(b);
        ++i;
    }
    flushJunk();
}

// ---- requests by function, and what their replies hold ----------------------------------------

enum class Answer {
    Ack,           // a plain acknowledgement
    StatusWeight,  // a status block, then the weight
    Status,        // a status block
    Values,        // value blocks (tare values, a calibration reading)
    Serial,        // the serial number
    Any
};

struct Function {
    ERequestKind kind;
    const char* name;
    Answer answer;
    bool withValue;  // the request carries a value after its function block
};

// functionOf searches from the top and takes the first entry that matches, so the order decides if
// two entries ever serialize alike.
const Function kFunctions[] = {
    {EReqZero, "zero", Answer::Ack, false},
    {EReqTare, "tare", Answer::Ack, false},
    {EReqTareValue, "preset tare", Answer::Ack, true},
    {EReqAll, "weigh (status and weight)", Answer::StatusWeight, false},
    {EReqClearTare, "clear tare", Answer::Any, false},
    {EReqGetTare, "read the tare values", Answer::Values, false},
    {EReqReset, "reset", Answer::Ack, false},
    {EReqErrorReset, "error reset", Answer::Ack, false},
    {EReqStatus, "status", Answer::Status, false},
    {EReqCalibFinish, "finish the calibration", Answer::Any, false},
    {EReqCalibStop, "stop the calibration", Answer::Any, false},
    {EReqCalibInternal, "start an internal calibration", Answer::Any, false},
    {EReqCalibExternalUser, "start an external calibration with the user's weight", Answer::Any, false},
    {EReqCalibExternal, "start an external calibration", Answer::Any, false},
    {EReqCalibWeight, "calibration weight", Answer::Any, true},
    {EReqCalibMesswert, "calibration reading", Answer::Values, false},
    {EReqSerialNo, "serial number", Answer::Serial, false},
    {EReqKeysOff, "keys off", Answer::Ack, false},
    {EReqKeysOn, "keys on", Answer::Ack, false},
};

// The function a request's content (type byte onwards, no address) stands for, or null. A
// request with a value is known by its blocks before the value.
const Function* functionOf(const uint8_t* content, std::size_t count) {
    // Each known request is built afresh and its bytes compared, so the table needs no byte
    // patterns of its own. The zero value merely gives a request with a value its full length.
    for (const Function& f : kFunctions) {
        unsigned char wire[255];
        XBPITelegram t = f.withValue ? XBPITelegram(f.kind, VTValueAndUnit(0)) : XBPITelegram(f.kind);
        const unsigned char n = t.serialize(wire);
        // Equal length is demanded even where the value is not compared; it also keeps std::equal
        // from reading past the end of `content`.
        if (count != n) continue;
        // The value is the telegram's last block (its type byte and data); what stands before it
        // names the function.
        const std::size_t compared =
            f.withValue && t.blockCount() > 0 ? n - (t.block(t.blockCount() - 1)->length() + 1) : n;
        if (std::equal(wire, wire + compared, content)) return &f;
    }
    return nullptr;
}

// What in a reply does not fit the request it answers; "" when it fits.
std::string judgeReply(const Function& f, const XBPITelegram& reply) {
    const unsigned int blocks = reply.blockCount();
    // A refusal is looked for before the expected answer, so it is reported for every function,
    // even one that accepts any answer.
    if (blocks >= 1 && reply.block(0)->kind() == EBlockShort && reply.block(0)->length() > 0)
        return "refused: error " + std::to_string(reply.block(0)->data()[0]) + " (" +
               reply.block(0)->errorText().str() + ")";
    // True when the reply has exactly these block kinds, in this order and with none left over.
    auto kinds = [&](std::initializer_list<int> want) {
        if (blocks != want.size()) return false;
        unsigned int i = 0;
        for (int k : want)
            if (reply.block(i++)->kind() != k) return false;
        return true;
    };
    // Starts false for a reply without blocks, so an empty reply does not pass as values.
    bool values = blocks > 0;
    for (unsigned int i = 0; i < blocks; ++i) values = values && reply.block(i)->kind() == EBlockValue;
    switch (f.answer) {
    case Answer::Ack: return reply.isAck() ? "" : std::string("the answer to ") + f.name + " is an acknowledgement";
    case Answer::StatusWeight:
        return kinds({EBlockStatus, EBlockValue}) ? "" : std::string("the answer to ") + f.name + " is status then weight";
    case Answer::Status: return kinds({EBlockStatus}) ? "" : std::string("the answer to ") + f.name + " is a status block";
    case Answer::Values: return values ? "" : std::string("the answer to ") + f.name + " is values";
    case Answer::Serial:
        return blocks >= 1 ? "" : std::string("the answer to ") + f.name + " is the serial number";
    case Answer::Any: return "";
    }
    return "";
}

// The content of a request after its optional address byte.
void requestContent(const Item& it, const uint8_t*& content, std::size_t& count) {
    // Meant for items with the request flag set: describeFrame found the request type in first or
    // second place, so a different first byte is the address.
    content = it.bytes.data() + 1;
    count = it.bytes.size() - 2;
    if (count >= 2 && content[0] != ETeleRequest) {
        ++content;
        --count;
    }
}

void readInContext(std::vector<Item>& items) {
    // A newer request replaces an unanswered one. An unknown request stores null, which keeps its
    // reply from being judged by an older request.
    std::map<std::string, const Function*> pending;  // by port: the last request not yet answered
    for (Item& it : items) {
        if (it.kind != ItemKind::Telegram) continue;
        const std::size_t blank = it.time.find(' ');
        const std::string port = (!it.time.empty() && it.time[0] == 'p' && blank != std::string::npos)
                                     ? it.time.substr(0, blank) : "";
        if (it.request) {
            const uint8_t* content;
            std::size_t count;
            requestContent(it, content, count);
            const Function* f = functionOf(content, count);
            pending[port] = f;
            if (f) it.function = f->name;
            continue;
        }
        const Function* f = pending[port];
        // A request is used up by its first reply; a further reply on that port gets no function
        // and no note.
        pending[port] = nullptr;
        if (!f) continue;
        it.function = f->name;
        XBPITelegram reply(it.bytes.data() + 1, static_cast<unsigned char>(it.bytes.size() - 2));
        if (f->answer == Answer::Values) {
            // The 8-byte blocks of a calibration reading or of the tare values carry values;
            // without the request they read as status blocks of the same length.
            for (unsigned int i = 0; i < reply.blockCount(); ++i)
                if (reply.block(i)->kind() == EBlockStatus && reply.block(i)->length() == 8)
                    reply.block(i)->setKind(EBlockValue);
            it.text = "reply " + reply.describe();
        }
        // Has to follow the change of block kinds above, or such replies would be noted as not
        // being values.
        it.note = judgeReply(*f, reply);
    }
}

}  // namespace

const char* directionName(Direction d) {
    switch (d) {
    case Direction::Sent: return "TX";
    case Direction::Received: return "RX";
    default: return "";
    }
}

std::string hexText(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// An argument may hold several words, so a quoted "06 01" works like two arguments. Arguments of
// nothing but blanks or commas end in the "no bytes given" failure.
std::vector<Chunk> parseHexWords(const std::vector<std::string>& args) {
    Chunk chunk;
    for (const std::string& arg : args)
        for (const std::string& w : words(arg))
            if (!appendHexWord(w, chunk.bytes)) throw usageError("decode: '" + w + "' is not hex");
    if (chunk.bytes.empty()) throw usageError("decode: no bytes given");
    return {chunk};
}

std::vector<Chunk> parseInput(std::istream& in) {
    // Read whole, because one control byte anywhere decides between text and binary.
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Chunk> chunks;
    if (looksBinary(data)) {
        Chunk c;
        c.bytes.assign(data.begin(), data.end());
        chunks.push_back(c);
        return chunks;
    }
    std::istringstream lines(data);
    for (std::string line; std::getline(lines, line);) {
        Chunk c;
        // A refused line may have left some bytes in `c`; they are dropped with it.
        if (parseLine(line, c) && !c.bytes.empty()) chunks.push_back(std::move(c));
    }
    return chunks;
}

std::vector<Item> decodeChunks(const std::vector<Chunk>& chunks) {
    std::vector<Item> items;
    Stream s;
    std::string port;
    auto flush = [&] {
        if (!s.bytes.empty()) cutStream(s, chunks, items);
        s = Stream();
    };
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const Chunk& c = chunks[k];
        // A new line alone does not end a stream, so the one-byte reads of the driver's log join
        // into frames.
        if (!s.bytes.empty() && (c.direction != s.direction || c.zeroIsSilence != s.zeroIsSilence || portOf(c) != port))
            flush();
        // Set after the flush, which resets the stream to its defaults.
        s.direction = c.direction;
        s.zeroIsSilence = c.zeroIsSilence;
        port = portOf(c);
        for (uint8_t b : c.bytes) {
            s.bytes.push_back(b);
            s.chunkOf.push_back(k);
        }
    }
    flush();
    // Waits until all streams are cut, since a request and its reply usually lie in different
    // ones.
    readInContext(items);
    return items;
}

}  // namespace decode
}  // namespace scalectl
