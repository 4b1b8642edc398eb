/*
 * Converts DNS messages between wire bytes and Message records, and names between dotted text and
 * label lists. parse moves one Reader through the header, the questions and three record lists,
 * checking bounds before it reads. serialize goes the same way with one Writer, which remembers
 * where name suffixes were written so that later names can point back to them. Both directions
 * split the top bit of the class field off into a flag, and both stop at the first error without
 * returning a partial result.
 */
#include "discovery/dns.hpp"

#include <map>

#include <fmt/format.h>

#include "strevalix/ascii.hpp"

namespace strevalix_host::dns {

// One trailing dot is dropped, so "a.b." and "a.b" both give {a, b}, while "." and the empty text
// give the root, a name without labels. "a..b" yields an empty label, which Writer::name later
// refuses.
Name name_from_dotted(std::string_view dotted) {
    Name n;
    if (!dotted.empty() && dotted.back() == '.') dotted.remove_suffix(1);
    std::size_t pos = 0;
    // The loop still runs when pos equals the size, so a dot left at the end yields an empty label
    // and is not silently lost. After the last label pos is size + 1, which ends it.
    while (!dotted.empty() && pos <= dotted.size()) {
        std::size_t dot = dotted.find('.', pos);
        if (dot == std::string_view::npos) dot = dotted.size();
        n.emplace_back(dotted.substr(pos, dot - pos));
        pos = dot + 1;
    }
    return n;
}

std::string name_to_dotted(const Name& name) {
    std::string out;
    for (const auto& l : name) {
        out += l;
        out += '.';
    }
    return out.empty() ? "." : out;
}

// DNS names compare without regard to ASCII letter case, label by label.
bool names_equal(const Name& a, const Name& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!strevalix::ascii_iequals(a[i], b[i])) return false;
    }
    return true;
}

namespace {

// A cursor over borrowed bytes, which must outlive it. Numbers are read in network byte order, and
// a number that does not fit returns false and leaves the cursor in place.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

    bool u8(std::uint8_t& v) {
        if (pos_ + 1 > b_.size()) return false;
        v = b_[pos_++];
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (pos_ + 2 > b_.size()) return false;
        v = static_cast<std::uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (pos_ + 4 > b_.size()) return false;
        // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would
        // run into the sign bit when shifted by 24.
        v = static_cast<std::uint32_t>(b_[pos_]) << 24 |
            static_cast<std::uint32_t>(b_[pos_ + 1]) << 16 |
            static_cast<std::uint32_t>(b_[pos_ + 2]) << 8 | b_[pos_ + 3];
        pos_ += 4;
        return true;
    }

    // Reads a possibly compressed name starting at the cursor. A pointer
    // must point strictly before the label that holds it, so a chain of
    // pointers always ends.
    bool name(Name& out) {
        out.clear();
        std::size_t p = pos_;
        // Counts the name's uncompressed wire length, starting at 1 for the closing zero byte. DNS
        // limits it to 255.
        std::size_t total = 1;
        bool jumped = false;
        std::size_t limit = p;  // pointers must go below this offset
        while (true) {
            if (p >= b_.size()) return false;
            const std::uint8_t len = b_[p];
            if (len == 0) {
                if (!jumped) pos_ = p + 1;
                return true;
            }
            // Two set top bits mark a pointer whose other 14 bits are an offset from the start of
            // the message: C0 0C means 12, the first byte after the header.
            if ((len & 0xC0) == 0xC0) {
                if (p + 2 > b_.size()) return false;
                const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | b_[p + 1];
                if (target >= limit) return false;
                // The message continues after the first pointer, so the cursor is set there once;
                // later jumps move only p.
                if (!jumped) pos_ = p + 2;
                jumped = true;
                limit = target;
                p = target;
                continue;
            }
            if ((len & 0xC0) != 0) return false;  // reserved label types
            if (p + 1 + len > b_.size()) return false;
            total += len + 1;
            if (total > 255) return false;
            out.emplace_back(reinterpret_cast<const char*>(&b_[p + 1]), len);
            p += 1 + len;
            // After a jump the limit stays at the last target, so targets keep falling. With a
            // label at 20 and a pointer at 22 back to 20, the first jump is taken, but the second
            // meets limit 20 and is refused.
            if (!jumped) limit = p;
        }
    }

    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return b_.size() - pos_; }
    // Does no bounds check; callers first compare the count with what remains.
    void skip(std::size_t n) { pos_ += n; }
    std::span<const std::uint8_t> bytes() const { return b_; }

  private:
    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
};

// Reads one record and leaves r just behind it. After a failure the cursor position means nothing,
// and parse gives up the whole message.
bool parse_record(Reader& r, Record& rec) {
    std::uint16_t klass = 0, rdlen = 0;
    if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(klass) || !r.u32(rec.ttl) || !r.u16(rdlen))
        return false;
    // In mDNS the top bit of a record's class is the cache-flush flag: 0x8001 becomes class 1 with
    // the flag set.
    rec.klass = klass & 0x7FFF;
    rec.cache_flush = (klass & 0x8000) != 0;
    if (rdlen > r.remaining()) return false;
    const std::size_t start = r.pos();
    const std::size_t end = start + rdlen;
    // Record data is read through a view that ends with the record, so a
    // name inside it cannot run past it (compression pointers may still
    // reach earlier parts of the message).
    Reader sub(r.bytes().first(end));
    sub.skip(start);
    switch (rec.type) {
        case kA:
        case kAaaa: {
            const std::size_t want = rec.type == kA ? 4 : 16;
            if (rdlen != want) return false;
            rec.addr.assign(r.bytes().begin() + static_cast<std::ptrdiff_t>(start),
                            r.bytes().begin() + static_cast<std::ptrdiff_t>(end));
            break;
        }
        case kPtr:
            // The name must fill the record data exactly; leftover bytes make the record
            // malformed.
            if (!sub.name(rec.ptr) || sub.pos() != end) return false;
            break;
        case kSrv:
            if (!sub.u16(rec.srv.priority) || !sub.u16(rec.srv.weight) || !sub.u16(rec.srv.port) ||
                !sub.name(rec.srv.target) || sub.pos() != end)
                return false;
            break;
        case kTxt: {
            // TXT data is a run of strings, each behind a length byte. Empty data gives an empty
            // list, and a single zero byte gives one empty string.
            while (sub.pos() < end) {
                std::uint8_t len = 0;
                if (!sub.u8(len) || len > sub.remaining()) return false;
                // sub starts at the same first byte as r, so its position is also an offset into
                // the whole message.
                rec.txt.emplace_back(reinterpret_cast<const char*>(r.bytes().data() + sub.pos()),
                                     len);
                sub.skip(len);
            }
            break;
        }
        default:
            rec.raw.assign(r.bytes().begin() + static_cast<std::ptrdiff_t>(start),
                           r.bytes().begin() + static_cast<std::ptrdiff_t>(end));
            break;
    }
    // sub moved its own cursor, so r still has to step over the data.
    r.skip(rdlen);
    return true;
}

// Builds one message in a growing buffer. The remembered suffix offsets count from the start of
// that buffer, so a Writer must not be reused for a second message.
class Writer {
  public:
    void u8(std::uint8_t v) { b_.push_back(v); }
    void u16(std::uint16_t v) {
        b_.push_back(static_cast<std::uint8_t>(v >> 8));
        b_.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    // Writes a name, pointing back to an earlier copy of its longest
    // suffix already written (byte for byte, so the letter case we were
    // given goes out unchanged).
    bool name(const Name& n) {
        // The checks run before the first byte is written, so a refused name leaves the buffer
        // unchanged. A label may have 63 bytes because the top two bits of its length byte mark
        // pointers, and a zero length would end the name.
        std::size_t total = 1;
        for (const auto& l : n) {
            if (l.empty() || l.size() > 63) return false;
            total += l.size() + 1;
        }
        if (total > 255) return false;
        for (std::size_t i = 0; i < n.size(); ++i) {
            // Tries the whole name first, then ever shorter suffixes. With a.local at offset 12,
            // b.local writes its label b, finds "local" at 14 and ends with the pointer C0 0E.
            const std::string key = suffix_key(n, i);
            if (const auto it = suffixes_.find(key); it != suffixes_.end()) {
                u16(static_cast<std::uint16_t>(0xC000 | it->second));
                return true;
            }
            // Recorded before the label is written, while the buffer size is still the label's
            // offset. Offsets above 0x3FFF do not fit a pointer and are not remembered.
            if (b_.size() <= 0x3FFF) suffixes_.emplace(key, b_.size());
            u8(static_cast<std::uint8_t>(n[i].size()));
            b_.insert(b_.end(), n[i].begin(), n[i].end());
        }
        u8(0);
        return true;
    }
    std::vector<std::uint8_t>& bytes() { return b_; }

  private:
    static std::string suffix_key(const Name& n, std::size_t from) {
        std::string key;
        for (std::size_t i = from; i < n.size(); ++i) {
            // The length byte keeps a single label "a.b" apart from the two labels "a" and "b".
            key.push_back(static_cast<char>(n[i].size()));
            key += n[i];
        }
        return key;
    }

    std::vector<std::uint8_t> b_;
    std::map<std::string, std::size_t> suffixes_;  // name suffix -> offset
};

bool write_record(Writer& w, const Record& rec) {
    if (!w.name(rec.name)) return false;
    w.u16(rec.type);
    w.u16(static_cast<std::uint16_t>(rec.klass | (rec.cache_flush ? 0x8000 : 0)));
    w.u32(rec.ttl);
    // Name compression makes the data length unknown in advance, so two bytes are reserved here
    // and filled in at the end.
    const std::size_t len_at = w.bytes().size();
    w.u16(0);
    switch (rec.type) {
        case kA:
        case kAaaa:
            if (rec.addr.size() != (rec.type == kA ? 4u : 16u)) return false;
            w.bytes().insert(w.bytes().end(), rec.addr.begin(), rec.addr.end());
            break;
        case kPtr:
            if (!w.name(rec.ptr)) return false;
            break;
        case kSrv:
            w.u16(rec.srv.priority);
            w.u16(rec.srv.weight);
            w.u16(rec.srv.port);
            if (!w.name(rec.srv.target)) return false;
            break;
        case kTxt:
            if (rec.txt.empty()) {
                w.u8(0);  // an empty TXT record holds one empty string
            }
            for (const auto& s : rec.txt) {
                if (s.size() > 255) return false;
                w.u8(static_cast<std::uint8_t>(s.size()));
                w.bytes().insert(w.bytes().end(), s.begin(), s.end());
            }
            break;
        default:
            w.bytes().insert(w.bytes().end(), rec.raw.begin(), rec.raw.end());
            break;
    }
    // The 2 takes off the length field itself: with len_at 50 and a final size of 56, the data has
    // 4 bytes.
    const std::size_t rdlen = w.bytes().size() - len_at - 2;
    if (rdlen > 0xFFFF) return false;
    w.bytes()[len_at] = static_cast<std::uint8_t>(rdlen >> 8);
    w.bytes()[len_at + 1] = static_cast<std::uint8_t>(rdlen);
    return true;
}

}  // namespace

Result<Message> parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxMessage) return err("DNS message too large");
    Reader r(bytes);
    Message m;
    std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
    if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) {
        return err("truncated DNS header");
    }
    // A question takes at least 5 bytes and a record at least 11: refuse
    // counts the message cannot hold before reserving anything.
    const std::size_t least = std::size_t{qd} * 5 + (std::size_t{an} + ns + ar) * 11;
    if (least > r.remaining()) return err("DNS counts exceed the message");
    m.questions.reserve(qd);
    for (std::uint16_t i = 0; i < qd; ++i) {
        Question q;
        std::uint16_t klass = 0;
        if (!r.name(q.name) || !r.u16(q.type) || !r.u16(klass))
            return err("malformed DNS question");
        // In an mDNS question the same top bit asks for a unicast reply.
        q.klass = klass & 0x7FFF;
        q.unicast_response = (klass & 0x8000) != 0;
        m.questions.push_back(std::move(q));
    }
    // The order of the pairs must follow the order of the sections on the wire.
    for (auto [count, list] : {std::pair{an, &m.answers}, std::pair{ns, &m.authorities},
                               std::pair{ar, &m.additionals}}) {
        list->reserve(count);
        for (std::uint16_t i = 0; i < count; ++i) {
            Record rec;
            if (!parse_record(r, rec)) return err("malformed DNS record");
            list->push_back(std::move(rec));
        }
    }
    return m;
}

Result<std::vector<std::uint8_t>> serialize(const Message& m) {
    Writer w;
    w.u16(m.id);
    w.u16(m.flags);
    // Checked before the casts below, which would cut a larger count down to 16 bits.
    if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
        m.additionals.size() > 0xFFFF) {
        return err("too many DNS entries");
    }
    w.u16(static_cast<std::uint16_t>(m.questions.size()));
    w.u16(static_cast<std::uint16_t>(m.answers.size()));
    w.u16(static_cast<std::uint16_t>(m.authorities.size()));
    w.u16(static_cast<std::uint16_t>(m.additionals.size()));
    for (const auto& q : m.questions) {
        if (!w.name(q.name)) return err("DNS name too long");
        w.u16(q.type);
        w.u16(static_cast<std::uint16_t>(q.klass | (q.unicast_response ? 0x8000 : 0)));
    }
    for (const auto* list : {&m.answers, &m.authorities, &m.additionals}) {
        for (const auto& rec : *list) {
            if (!write_record(w, rec)) return errf("bad DNS record {}", name_to_dotted(rec.name));
        }
    }
    // Compression settles the final size only now. The limit is the one parse applies to its
    // input.
    if (w.bytes().size() > kMaxMessage) return err("DNS message too large");
    // bytes() returns a reference, so without the move the buffer would be copied.
    return std::move(w.bytes());
}

}  // namespace strevalix_host::dns
