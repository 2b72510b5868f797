// Messages formatted on the writer thread: the caller takes its format and
// the values of the conversions (capture), the writer formats them later
// (put_message), one conversion at a time, as vsnprintf would have.
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

#include "base/log_mask.hpp"
#include "base/logwriter_internal.hpp"

namespace zlog_internal {

void Scratch::grow(size_t want) {
    size_t n = cap * 2 > want ? cap * 2 : want;
    if (n < 256) n = 256;
    std::unique_ptr<char[]> p(new char[n]);
    if (len) std::memcpy(p.get(), data.get(), len);
    data = std::move(p);
    cap = n;
}

namespace {

// What one conversion takes from the argument list.
enum class Arg : uint8_t {
    none,  // "%%"
    int_,
    long_,
    llong,
    intmax,
    size,
    ptrdiff,
    wint,
    dbl,
    ldbl,
    ptr,
    str,
    refused,  // see capture
};

// A conversion's text is copied to a small buffer on the writer: longer ones
// (a long run of flags) are refused at the call.
constexpr size_t max_spec = 48;

struct Spec {
    const char* end;  // one past the conversion letter
    Arg arg;
    bool star_width = false;
    bool star_precision = false;
    int precision = -1;  // written as digits; -1 none
    bool plain = false;  // exactly "%d" or "%s": the writer needs no printf for it
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_flag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'' || c == 'I'; }

// The conversion letters that need no more reading when they follow the '%'
// at once: most of the program's conversions are one of these.
constexpr Arg bare_arg(char c) {
    switch (c) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'c':
            return Arg::int_;
        case 's':
            return Arg::str;
        case 'f':
        case 'g':
        case 'e':
            return Arg::dbl;
        case 'p':
            return Arg::ptr;
        default:
            return Arg::refused;
    }
}

Spec parse_full(const char* p);

// Reads the conversion that starts at `p` (its '%'). Both sides read the
// same text with it, so the writer takes out the values in the order, and of
// the types, that the caller put them in.
Spec parse_spec(const char* p) {
    const Arg bare = bare_arg(p[1]);
    if (bare != Arg::refused) {
        Spec s{p + 2, bare};
        s.plain = p[1] == 'd' || p[1] == 's';
        return s;
    }
    return parse_full(p);
}

Spec parse_full(const char* p) {
    const char* start = p++;
    Spec s{p, Arg::refused};
    if (*p == '%') {
        s.end = p + 1;
        s.arg = Arg::none;
        return s;
    }
    while (is_flag(*p)) ++p;
    if (*p == '*') {
        s.star_width = true;
        ++p;
    } else {
        while (is_digit(*p)) ++p;
    }
    if (*p == '$') return s;  // positional
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            s.star_precision = true;
            ++p;
        } else {
            long v = 0;
            while (is_digit(*p)) {
                v = v < 100000000 ? v * 10 + (*p - '0') : v;
                ++p;
            }
            s.precision = static_cast<int>(v);
        }
    }
    enum { none, hh, h, l, ll, L, j, z, t } len = none;
    switch (*p) {
        case 'h':
            len = p[1] == 'h' ? hh : h;
            p += len == hh ? 2 : 1;
            break;
        case 'l':
            len = p[1] == 'l' ? ll : l;
            p += len == ll ? 2 : 1;
            break;
        case 'q':
            len = ll;
            ++p;
            break;
        case 'L':
            len = L;
            ++p;
            break;
        case 'j':
            len = j;
            ++p;
            break;
        case 'z':
        case 'Z':
            len = z;
            ++p;
            break;
        case 't':
            len = t;
            ++p;
            break;
        default:
            break;
    }
    const char c = *p;
    if (c == '\0') return s;
    s.end = p + 1;
    if (static_cast<size_t>(s.end - start) > max_spec) return s;
    switch (c) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            switch (len) {
                case none:
                case hh:
                case h:
                    s.arg = Arg::int_;
                    break;
                case l:
                    s.arg = Arg::long_;
                    break;
                case ll:
                    s.arg = Arg::llong;
                    break;
                case j:
                    s.arg = Arg::intmax;
                    break;
                case z:
                    s.arg = Arg::size;
                    break;
                case t:
                    s.arg = Arg::ptrdiff;
                    break;
                case L:
                    break;
            }
            s.plain = c == 'd' && s.end - start == 2;
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (len == none || len == l) s.arg = Arg::dbl;
            if (len == L) s.arg = Arg::ldbl;
            break;
        case 'c':
            if (len == none) s.arg = Arg::int_;
            if (len == l) s.arg = Arg::wint;
            break;
        case 's':
            if (len == none) s.arg = Arg::str;
            s.plain = s.end - start == 2;
            break;
        case 'p':
            if (len == none) s.arg = Arg::ptr;
            break;
        default:
            break;  // %n, %m, %C, %S and anything unknown
    }
    return s;
}

template <typename T>
void put_value(Scratch& out, T v) {
    out.append(&v, sizeof v);
}

template <typename T>
T take(const char*& p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
}

// A string as a length (no_string for a null pointer), its bytes and a terminator.
constexpr uint32_t no_string = UINT32_MAX;

}  // namespace

bool capture(const char* format, va_list args, size_t max_string, Scratch& out) {
    out.len = 0;
    const size_t flen = std::strlen(format);
    out.append(format, flen + 1);
    va_list ap;
    va_copy(ap, args);
    bool ok = true;
    size_t texts = 0;  // bytes of the %s texts so far: each comes before the next in the line
    for (const char* p = std::strchr(format, '%'); p; p = std::strchr(p, '%')) {
        const Spec s = parse_spec(p);
        p = s.end;
        if (s.arg == Arg::refused) {
            ok = false;
            break;
        }
        if (s.arg == Arg::none) continue;
        int precision = s.precision;
        if (s.star_width) put_value(out, va_arg(ap, int));
        if (s.star_precision) {
            precision = va_arg(ap, int);
            put_value(out, precision);
        }
        switch (s.arg) {
            case Arg::int_:
                put_value(out, va_arg(ap, int));
                break;
            case Arg::wint:
                put_value(out, va_arg(ap, wint_t));
                break;
            case Arg::long_:
                put_value(out, va_arg(ap, long));
                break;
            case Arg::llong:
                put_value(out, va_arg(ap, long long));
                break;
            case Arg::intmax:
                put_value(out, va_arg(ap, intmax_t));
                break;
            case Arg::size:
                put_value(out, va_arg(ap, size_t));
                break;
            case Arg::ptrdiff:
                put_value(out, va_arg(ap, ptrdiff_t));
                break;
            case Arg::dbl:
                put_value(out, va_arg(ap, double));
                break;
            case Arg::ldbl:
                put_value(out, va_arg(ap, long double));
                break;
            case Arg::ptr:
                put_value(out, va_arg(ap, void*));
                break;
            case Arg::str: {
                const char* text = va_arg(ap, const char*);
                if (!text) {
                    put_value(out, no_string);
                    break;
                }
                // A precision bounds what printf reads: the text need not end
                // within it. And no line is longer than max_string, so the
                // texts together need no more than that.
                size_t limit = max_string - texts;
                if (precision >= 0 && static_cast<size_t>(precision) < limit) limit = static_cast<size_t>(precision);
                const size_t n = strnlen(text, limit);
                texts += n;
                put_value(out, static_cast<uint32_t>(n));
                char* dst = out.extend(n + 1);
                std::memcpy(dst, text, n);
                dst[n] = '\0';
                break;
            }
            case Arg::none:
            case Arg::refused:
                break;
        }
    }
    va_end(ap);
    return ok;
}

void put_message(Line& line, const Message& m) {
    if (!m.formatted) {
        line.put(m.data, m.len);
        return;
    }
    const char* format = m.data;
    const char* v = format + std::strlen(format) + 1;  // the values
    char spec[max_spec + 1];
    for (const char* p = format;;) {
        const char* pct = strchrnul(p, '%');
        if (pct != p) line.put(p, static_cast<size_t>(pct - p));
        if (*pct == '\0') return;
        const Spec s = parse_spec(pct);
        p = s.end;
        if (s.arg == Arg::none) {
            line.put("%", 1);
            continue;
        }
        if (s.arg == Arg::refused) return;  // not captured: cannot happen
        const size_t n = static_cast<size_t>(s.end - pct);
        std::memcpy(spec, pct, n);
        spec[n] = '\0';
        int stars[2];
        int nstars = 0;
        if (s.star_width) stars[nstars++] = take<int>(v);
        if (s.star_precision) stars[nstars++] = take<int>(v);
        // One printf call of one conversion, with its '*' values first.
        auto put = [&](auto value) {
            if (nstars == 0)
                line.put_conv(spec, value);
            else if (nstars == 1)
                line.put_conv(spec, stars[0], value);
            else
                line.put_conv(spec, stars[0], stars[1], value);
        };
        switch (s.arg) {
            case Arg::int_: {
                const int x = take<int>(v);
                if (s.plain) {
                    char num[16];
                    auto r = std::to_chars(num, num + sizeof num, x);
                    line.put(num, static_cast<size_t>(r.ptr - num));
                } else {
                    put(x);
                }
                break;
            }
            case Arg::wint:
                put(take<wint_t>(v));
                break;
            case Arg::long_:
                put(take<long>(v));
                break;
            case Arg::llong:
                put(take<long long>(v));
                break;
            case Arg::intmax:
                put(take<intmax_t>(v));
                break;
            case Arg::size:
                put(take<size_t>(v));
                break;
            case Arg::ptrdiff:
                put(take<ptrdiff_t>(v));
                break;
            case Arg::dbl:
                put(take<double>(v));
                break;
            case Arg::ldbl:
                put(take<long double>(v));
                break;
            case Arg::ptr:
                put(take<void*>(v));
                break;
            case Arg::str: {
                const uint32_t len = take<uint32_t>(v);
                if (len == no_string) {
                    put(static_cast<const char*>(nullptr));
                    break;
                }
                if (s.plain)
                    line.put(v, len);
                else
                    put(v);
                v += len + 1;
                break;
            }
            case Arg::none:
            case Arg::refused:
                break;
        }
    }
}

void Line::mask(size_t from) { mask_control_bytes(b_.data.get() + from, len_ - from); }

void Line::escape_non_utf8(size_t from) {
    const auto* p = reinterpret_cast<const unsigned char*>(b_.data.get());
    size_t first_bad = from;
    while (first_bad < len_) {
        const size_t n = utf8_char_length(p + first_bad, len_ - first_bad);
        if (n == 0) break;
        first_bad += n;
    }
    if (first_bad == len_) return;  // the usual case: nothing to do, nothing allocated
    std::string tail;
    for (size_t i = first_bad; i < len_;) {
        const size_t n = utf8_char_length(p + i, len_ - i);
        if (n > 0) {
            tail.append(reinterpret_cast<const char*>(p + i), n);
            i += n;
            continue;
        }
        char esc[4];
        hex_escape(p[i], esc);
        tail.append(esc, sizeof esc);
        ++i;
    }
    // Written again from the first bad byte; a line this makes too long is cut as any.
    len_ = first_bad;
    cut_ = false;
    put(tail);
}

}  // namespace zlog_internal
