/*
 * ProductCert maps each getter to one private product extension through getCustomField, so a
 * missing extension yields an empty string. getProvidedTags splits the comma-separated tag
 * extension.
 */
#include "pki/productcert.h"

#include "pki/keys.h"

namespace pki {

ProductCert::ProductCert(const std::string& path) : Certificate(path)
{ }

ProductCert::~ProductCert() = default;

std::string ProductCert::getId() const
{
    return getCustomField(keys::product::id);
}

std::string ProductCert::getName() const
{
    return getCustomField(keys::product::name);
}

std::string ProductCert::getVersion() const
{
    return getCustomField(keys::product::version);
}

std::string ProductCert::getArch() const
{
    return getCustomField(keys::product::arch);
}

std::string ProductCert::getEdition() const
{
    return getCustomField(keys::product::edition);
}

std::string ProductCert::getExecution() const
{
    return getCustomField(keys::product::execution);
}

} // namespace pki

namespace pki {

std::vector<std::string> ProductCert::getProvidedTags() const
{
    const std::string text = getCustomField(keys::product::providedTags);
    std::vector<std::string> tags;
    std::size_t start = 0;
    // The <= lets the piece after the last comma, or the whole text when it has none, be read too.
    // An empty text runs once and adds nothing.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::size_t first = text.find_first_not_of(" \t", start);
        // first < end skips pieces made only of blanks. Example: "a, ,b " gives the pieces "a", "
        // " and "b ", and so the tags "a" and "b".
        if (first != std::string::npos && first < end) {
            // first < end guarantees end >= 1, so end - 1 cannot wrap, and last is at or after
            // first.
            const std::size_t last = text.find_last_not_of(" \t", end - 1);
            tags.push_back(text.substr(first, last - first + 1));
        }
        start = end + 1;
    }
    return tags;
}

} // namespace pki
