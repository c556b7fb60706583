#pragma once

#include <orvel-subscription/orvelsubscription.h>

#include <ctime>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace OrvelSubscription {
class ProductStatusProvider;
}

namespace entitlement {

/// Reads the server's pool list one pool object at a time, each as JSON
/// text (the elements client::ArraySplitter cuts out), straight into the
/// listing's records: no JSON tree, only the members a record shows are
/// decoded, and each pool's records go to the visitor as soon as the pool
/// is read, in the order of the list. Its records are those of
/// entitlement::compilePoolList over the same list; a repeated pool id
/// collects the products of each element, and a pool without provided
/// products is dropped when its id came before.
class PoolListReader {
public:
    using Visitor = std::function<void(const std::string& poolId, OrvelSubscription::ProductStatus&& product)>;

    /// statuses must outlive the reader. pattern and now are compilePoolList's.
    PoolListReader(const OrvelSubscription::ProductStatusProvider& statuses, std::string pattern, std::time_t now,
                   Visitor visit);
    ~PoolListReader();

    /// One element of the list. False when it is not JSON at all
    /// (grammarError() says why): the list cannot be read on. A pool whose
    /// records cannot be made (a member missing, of the wrong type) is an
    /// error that finish() raises; no record is given out after it, but the
    /// rest is still read for its grammar, as the JSON library would read
    /// the whole text before making a record.
    bool add(std::string_view element);
    /// add() for the element that text begins with, when it is a pool
    /// object the reader reads in one pass: its length then, else 0 (and
    /// nothing read), for add() to take once the element is complete.
    std::size_t addLeading(std::string_view text);
    /// After the last element: throws web::json::json_exception, with the
    /// JSON library's words, for the first pool whose records could not be
    /// made.
    void finish() const;
    /// The JSON library's words for an element that is not JSON.
    const std::string& grammarError() const { return m_grammarError; }

private:
    const OrvelSubscription::ProductStatusProvider& m_statuses;
    std::string m_pattern;
    std::time_t m_now;
    Visitor m_visit;
    std::unordered_set<std::string> m_seen;
    std::exception_ptr m_failure;
    std::string m_grammarError;
};

/// Reads the server's pool list, as JSON text, straight into the listing's
/// records: one pass over the text, no JSON tree, only the members a record
/// shows are decoded. The result and every exception (web::json's, with
/// its words) are those of entitlement::compilePoolList over the parsed
/// text. Text that is not a well-formed JSON array, and the rare forms this
/// reader does not decode itself (a repeated member, a number that is not a
/// plain integer), are handed to the JSON library, so they end exactly as
/// they did there. pattern and now are compilePoolList's.
OrvelSubscription::PoolMap readPoolList(std::string_view text, const OrvelSubscription::ProductStatusProvider& statuses,
                                        const std::string& pattern = {}, std::time_t now = std::time(nullptr));

} // namespace entitlement
