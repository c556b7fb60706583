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

std::vector<std::string> ProductCert::getProvidedTags() const
{
    std::vector<std::string> tags;
    const std::string text = getCustomField(keys::product::providedTags);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string tag = text.substr(start, end - start);
        tag.erase(0, tag.find_first_not_of(" \t"));
        tag.erase(tag.find_last_not_of(" \t") + 1);
        if (!tag.empty()) {
            tags.push_back(tag);
        }
        start = end + 1;
    }
    return tags;
}

} // namespace pki
