#include "client/poolstream.h"

#include "client/orvelclient.h"
#include "client/transportstate.h"
#include "log/debug.h"
#include "log/i18n.h"

#include <cpprest/astreambuf.h>
#include <cpprest/streams.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

// Like bodytext.cpp, this file is built without the sanitizer's dynamic type
// check: it derives from the HTTP library's stream-buffer templates.

namespace client {

namespace {

bool space(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

/// Table of the bytes that end a run of a string's characters.
constexpr std::array<bool, 256> stops(std::string_view bytes)
{
    std::array<bool, 256> table{};
    for (const char c : bytes) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}
constexpr std::array<bool, 256> STRING_STOP = stops("\"\\");
/// Outside strings: the brackets, a string's start, and what ends a value
/// that is not an object or array.
constexpr std::array<bool, 256> VALUE_STOP = stops("\"{}[], \n\r\t");
/// Inside an object or array: the brackets and a string's start.
constexpr std::array<bool, 256> CONTAINER_STOP = stops("\"{}[]");

/// A byte of the answer as a message can show it.
std::string shown(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
        return std::string(1, c);
    }
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02x", byte);
    return text;
}

/// Where the body goes, shared by the HTTP library's thread, which writes
/// it, and the caller's thread, which reads it.
struct Channel {
    enum class Mode {
        Pending, ///< the headers are being looked at: the writer waits
        Stream,  ///< each piece is handed to the caller, the writer waiting until it is read
        Collect, ///< held whole, as the library would
        Drain,   ///< thrown away: the reader has stopped
    };
    std::mutex mutex;
    std::condition_variable changed;
    Mode mode = Mode::Pending;
    const std::uint8_t* data = nullptr;
    std::size_t count = 0;
    bool full = false;
    bool done = false;
    std::vector<unsigned char> collected;

    void put(const std::uint8_t* piece, std::size_t size)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return mode != Mode::Pending; });
        switch (mode) {
        case Mode::Collect:
            collected.insert(collected.end(), piece, piece + size);
            return;
        case Mode::Stream:
            data = piece;
            count = size;
            full = true;
            changed.notify_all();
            changed.wait(lock, [this] { return !full || mode != Mode::Stream; });
            full = false;
            return;
        case Mode::Pending:
        case Mode::Drain:
            return;
        }
    }

    void setMode(Mode next)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        mode = next;
        changed.notify_all();
    }
};

/// The write end the HTTP library puts the body into: every piece goes to
/// the channel, and the library's next read waits until it has been taken.
class ChannelBuffer : public Concurrency::streams::details::streambuf_state_manager<std::uint8_t> {
public:
    explicit ChannelBuffer(std::shared_ptr<Channel> channel)
        : streambuf_state_manager<std::uint8_t>(std::ios_base::out), m_channel(std::move(channel))
    { }

    bool can_seek() const override { return false; }
    bool has_size() const override { return false; }
    size_t buffer_size(std::ios_base::openmode) const override { return 0; }
    void set_buffer_size(size_t, std::ios_base::openmode) override { }
    size_t in_avail() const override { return 0; }
    pos_type getpos(std::ios_base::openmode) const override { return pos_type(off_type(-1)); }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(off_type(-1)); }
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override
    {
        return pos_type(off_type(-1));
    }
    bool acquire(std::uint8_t*& ptr, size_t& count) override
    {
        ptr = nullptr;
        count = 0;
        return false;
    }
    void release(std::uint8_t*, size_t) override { }

protected:
    pplx::task<int_type> _putc(std::uint8_t ch) override
    {
        m_channel->put(&ch, 1);
        return pplx::task_from_result<int_type>(ch);
    }
    pplx::task<size_t> _putn(const std::uint8_t* ptr, size_t count) override
    {
        m_channel->put(ptr, count);
        return pplx::task_from_result(count);
    }
    pplx::task<int_type> _bumpc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    int_type _sbumpc() override { return traits::eof(); }
    pplx::task<int_type> _getc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    int_type _sgetc() override { return traits::eof(); }
    pplx::task<int_type> _nextc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<int_type> _ungetc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<size_t> _getn(std::uint8_t*, size_t) override { return pplx::task_from_result<size_t>(0); }
    size_t _scopy(std::uint8_t*, size_t) override { return 0; }
    pplx::task<bool> _sync() override { return pplx::task_from_result(true); }
    std::uint8_t* _alloc(size_t) override { return nullptr; }
    void _commit(size_t) override { }

private:
    std::shared_ptr<Channel> m_channel;
};

/// The types the short way takes: what the HTTP library's JSON extraction
/// reads as plain UTF-8. Any other answer is held whole and read there.
bool plainJson(const web::http::http_response& response)
{
    std::string type = response.headers().content_type();
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
    return type == "application/json" || type == "application/json;charset=utf-8";
}

/// Sends the body of a 200 answer in plain JSON through the splitter on
/// the caller's thread; every other answer is collected whole.
class StreamingReader : public OrvelClient::BodyReader {
public:
    explicit StreamingReader(ArraySplitter& splitter) : m_splitter(splitter) { }

    void prepare(web::http::http_request& request) override
    {
        m_channel = std::make_shared<Channel>();
        m_streamed = false;
        request.set_response_stream(
            Concurrency::streams::streambuf<std::uint8_t>(std::make_shared<ChannelBuffer>(m_channel)).create_ostream());
    }

    void atHeaders(web::http::http_response& response) override
    {
        const std::shared_ptr<Channel> channel = m_channel;
        if (response.status_code() != web::http::status_codes::OK || !plainJson(response) ||
            response.headers().content_length() > transport::MAX_ANSWER_BYTES) {
            channel->setMode(Channel::Mode::Collect);
            return;
        }
        m_streamed = true;
        // Waited for before returning: a continuation still queued when the
        // command exits right after a failed listing would be lost with the
        // library's thread pool.
        const pplx::task<void> bodyEnded =
            response.content_ready().then([channel](pplx::task<web::http::http_response> ended) {
                try {
                    ended.wait();
                } catch (...) {
                    // The client reports the failure when it waits for the body.
                }
                const std::lock_guard<std::mutex> lock(channel->mutex);
                channel->done = true;
                channel->changed.notify_all();
            });
        std::unique_lock<std::mutex> lock(channel->mutex);
        channel->mode = Channel::Mode::Stream;
        channel->changed.notify_all();
        try {
            for (;;) {
                channel->changed.wait(lock, [&] { return channel->full || channel->done; });
                if (!channel->full) {
                    break;
                }
                const std::string_view piece(reinterpret_cast<const char*>(channel->data), channel->count);
                lock.unlock();
                const bool more = m_splitter.feed(piece);
                lock.lock();
                channel->full = false;
                if (!more) {
                    break;
                }
                channel->changed.notify_all();
            }
        } catch (...) {
            if (!lock.owns_lock()) {
                lock.lock();
            }
            channel->full = false;
            channel->mode = Channel::Mode::Drain;
            channel->changed.notify_all();
            lock.unlock();
            bodyEnded.wait();
            throw;
        }
        // The rest, if the reader stopped, is read and thrown away, so that
        // the connection stays in step.
        channel->mode = Channel::Mode::Drain;
        channel->changed.notify_all();
        lock.unlock();
        bodyEnded.wait();
    }

    bool streamed() const { return m_streamed; }
    std::vector<unsigned char> takeCollected()
    {
        const std::lock_guard<std::mutex> lock(m_channel->mutex);
        return std::move(m_channel->collected);
    }

private:
    ArraySplitter& m_splitter;
    std::shared_ptr<Channel> m_channel;
    bool m_streamed = false;
};

} // namespace

bool ArraySplitter::fail(std::string message)
{
    m_error = std::move(message);
    m_phase = Phase::Stopped;
    return false;
}

bool ArraySplitter::endElement(std::string_view tail)
{
    m_phase = Phase::AfterElement;
    bool more = false;
    if (m_pending.empty()) {
        more = m_element(tail);
    } else {
        m_pending.append(tail);
        more = m_element(m_pending);
        m_pending.clear();
    }
    if (!more) {
        m_phase = Phase::Stopped;
    }
    return more;
}

bool ArraySplitter::feed(std::string_view piece)
{
    const char* const begin = piece.data();
    const char* const end = begin + piece.size();
    const char* p = begin;
    const char* start = begin; // of the element under way, within this piece
    const auto at = [&] { return m_offset + static_cast<std::uint64_t>(p - begin) + 1; };
    bool ok = true;
    while (ok && p != end) {
        const char c = *p;
        switch (m_phase) {
        case Phase::Stopped:
            return false;
        case Phase::BeforeArray:
            if (c == '[') {
                m_phase = Phase::FirstElement;
            } else if (!space(c)) {
                ok = fail(I18n("the answer is not a list: it begins with '{}' (byte {})", shown(c), at()).str());
                continue;
            }
            ++p;
            break;
        case Phase::FirstElement:
        case Phase::NextElement:
            if (space(c)) {
                ++p;
            } else if (c == ']' && m_phase == Phase::FirstElement) {
                m_phase = Phase::AfterArray;
                ++p;
            } else if (const std::size_t taken = m_prefix ? m_prefix(std::string_view(p, end - p)) : 0) {
                p += std::min(taken, static_cast<std::size_t>(end - p));
                m_phase = Phase::AfterElement;
            } else {
                start = p;
                m_depth = 0;
                m_inString = false;
                m_escaped = false;
                m_scalar = c != '{' && c != '[';
                m_phase = Phase::InElement;
            }
            break;
        case Phase::InElement: {
            // Most of an answer is the inside of strings and plain values:
            // the bytes that change nothing are passed over in tight loops.
            bool ended = false;
            const std::array<bool, 256>& stop = m_scalar ? VALUE_STOP : CONTAINER_STOP;
            while (p != end && !ended) {
                if (m_inString) {
                    if (m_escaped) {
                        // The character after a backslash that ended the last piece.
                        m_escaped = false;
                        ++p;
                        continue;
                    }
                    while (p != end && !STRING_STOP[static_cast<unsigned char>(*p)]) {
                        ++p;
                    }
                    if (p == end) {
                        break;
                    }
                    if (*p == '\\') {
                        if (++p == end) {
                            m_escaped = true;
                            break;
                        }
                    } else {
                        m_inString = false;
                    }
                    ++p;
                    continue;
                }
                while (p != end && !stop[static_cast<unsigned char>(*p)]) {
                    ++p;
                }
                if (p == end) {
                    break;
                }
                const char d = *p;
                if (d == '"') {
                    m_inString = true;
                } else if (d == '{' || d == '[') {
                    ++m_depth;
                } else if (d == '}' || d == ']') {
                    if (m_scalar && m_depth == 0 && d == ']') {
                        ended = true;
                        break; // the array's own end
                    }
                    if (--m_depth == 0 && !m_scalar) {
                        ended = true; // the closing bracket is the element's
                    }
                } else if (m_scalar && m_depth == 0) {
                    ended = true;
                    break; // the delimiter is the array's
                }
                ++p;
            }
            if (ended) {
                ok = endElement(std::string_view(start, static_cast<std::size_t>(p - start)));
            } else {
                m_pending.append(start, static_cast<std::size_t>(p - start));
            }
            break;
        }
        case Phase::AfterElement:
            if (c == ',') {
                m_phase = Phase::NextElement;
            } else if (c == ']') {
                m_phase = Phase::AfterArray;
            } else if (!space(c)) {
                ok =
                    fail(I18n("the answer has '{}' at byte {}, where a ',' or ']' belongs after a pool", shown(c), at())
                             .str());
                continue;
            }
            ++p;
            break;
        case Phase::AfterArray:
            if (!space(c)) {
                ok = fail(I18n("the answer goes on after the end of the list (byte {})", at()).str());
                continue;
            }
            ++p;
            break;
        }
    }
    m_offset += piece.size();
    return ok && m_phase != Phase::Stopped;
}

bool ArraySplitter::finish()
{
    if (m_phase == Phase::Stopped) {
        return false;
    }
    if (m_phase == Phase::AfterArray) {
        return true;
    }
    if (m_offset == 0) {
        return fail(I18n("the answer is empty").str());
    }
    return fail(I18n("the answer ends after {} bytes, before the list does: it was cut short", m_offset).str());
}

PoolListOutcome streamPools(OrvelClient& client, const std::string& owner, const std::string& uuid,
                            const ArraySplitter::Element& element, const ArraySplitter::Prefix& prefix)
{
    PoolListOutcome outcome;
    if (debug::isDebugResponseEnabled()) {
        // The trace shows the body, which it reads whole.
        outcome.whole = client.listPools(owner, uuid);
        return outcome;
    }
    ArraySplitter splitter(element, prefix);
    StreamingReader reader(splitter);
    web::http::http_response response = client.listPools(owner, uuid, reader);
    if (response.status_code() == web::http::status_codes::OK && reader.streamed()) {
        if (splitter.error().empty()) {
            splitter.finish();
        }
        outcome.unreadable = splitter.error();
        return outcome;
    }
    if (response.status_code() == OrvelClient::TRANSPORT_FAILURE) {
        outcome.whole = response;
        return outcome;
    }
    // The answer as the client would have held it.
    web::http::http_response whole(response.status_code());
    whole.set_reason_phrase(response.reason_phrase());
    whole.headers() = response.headers();
    whole.set_body(reader.takeCollected());
    outcome.whole = whole;
    return outcome;
}

} // namespace client
