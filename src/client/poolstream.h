#pragma once

// The pool list (GET /owners/KEY/pools?consumer=UUID) read as it arrives.
// The answer of a large organisation runs to tens of megabytes; held whole
// it would cost the body, and its records, at once. Here the body goes from
// the HTTP library's reads to the caller's thread one piece at a time (the
// library waits while a piece is read, so nothing piles up), and the
// array is cut into its elements, each handed over as the JSON text of one
// pool object as soon as it is complete. At most one pool object is held.

#include <cpprest/http_msg.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class OrvelClient;

namespace client {

/// Cuts a JSON array, fed in pieces, into the text of its elements. Checks
/// the array's own punctuation; what lies inside an element is checked by
/// whoever reads it.
class ArraySplitter {
public:
    /// Called with each element's text (white space around it left out).
    /// Returning false stops the reading.
    using Element = std::function<bool(std::string_view)>;

    /// Offered the rest of a piece where an element begins: the length of
    /// the element it read from there, or 0 to leave it to Element once it
    /// is complete. Lets a reader that checks the text itself read an
    /// element in one pass, where it lies whole in one piece.
    using Prefix = std::function<std::size_t(std::string_view)>;

    explicit ArraySplitter(Element element, Prefix prefix = {})
        : m_element(std::move(element)), m_prefix(std::move(prefix))
    { }

    /// Reads the next piece; false once the text is found not to be an
    /// array, or the receiver stopped.
    bool feed(std::string_view piece);
    /// At the end of the text: false when the array did not end.
    bool finish();

    /// Why the text is not an array; empty while it may still be one.
    const std::string& error() const { return m_error; }
    /// Bytes read so far.
    std::uint64_t offset() const { return m_offset; }

private:
    enum class Phase { BeforeArray, FirstElement, NextElement, InElement, AfterElement, AfterArray, Stopped };

    bool fail(std::string message);
    bool endElement(std::string_view tail);

    Element m_element;
    Prefix m_prefix;
    Phase m_phase = Phase::BeforeArray;
    std::string m_pending; ///< the part of an element that earlier pieces held
    std::string m_error;
    std::uint64_t m_offset = 0;
    int m_depth = 0;
    bool m_inString = false;
    bool m_escaped = false;
    bool m_scalar = false; ///< the element is no object or array: it ends at a delimiter
};

/// How a pool list request ended.
struct PoolListOutcome {
    /// The answer when it was not read piece by piece: a transport failure
    /// (status OrvelClient::TRANSPORT_FAILURE), another status than 200, a
    /// body that is not plain JSON text, or tracing of answers switched on.
    /// Its body is held whole, as any other answer's.
    std::optional<web::http::http_response> whole;
    /// The streamed answer is not a JSON array (or ends before the array
    /// does): why, in words, with where in the answer.
    std::string unreadable;
    /// The streamed answer's body came whole and every element was handed
    /// over (or the receiver stopped).
    bool streamed() const { return !whole; }
};

/// Asks the server for the pools of owner offered to consumer uuid, with the
/// authentication set on the client, and hands over each pool object's text
/// as it arrives (see ArraySplitter::Element). A transport failure part-way
/// comes back as whole (status 65535) after the elements already handed
/// over: the receiver must not take those for the whole list.
PoolListOutcome streamPools(OrvelClient& client, const std::string& owner, const std::string& uuid,
                            const ArraySplitter::Element& element, const ArraySplitter::Prefix& prefix = {});

} // namespace client
