#include "log/debug.h"

#include "log/logger.h"

#include <cpprest/containerstream.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace debug {

namespace {

const char* const GREEN = "\x1b[32m";
const char* const RED = "\x1b[31m";
const char* const BLUE = "\x1b[34m";
const char* const YELLOW = "\x1b[33m";
const char* const RESET = "\x1b[0m";

const std::string REDACTED = "<redacted>";

std::string coloured(const char* colour, const std::string& text)
{
    return colour + text + RESET;
}

// A trace asked for through the environment is always shown: in colour on
// the console, as plain text to a front end's message sink.
void emit(const std::string& plain, const std::string& colouredText)
{
    Logger::show(Logger::DEBUG, plain, true, colouredText);
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool isSecretHeader(const std::string& name)
{
    const std::string key = lower(name);
    return key == "authorization" || key == "proxy-authorization";
}

// Replaces what lies between "-----BEGIN <label>PRIVATE KEY-----" and the
// matching END line. A block without its END line is cut to the end of the
// text: better to lose the tail of a trace than to show a key.
std::string redactPrivateKeys(const std::string& text)
{
    static const std::string BEGIN = "-----BEGIN ";
    static const std::string DASHES = "-----";
    static const std::string KEY_LABEL = "PRIVATE KEY";
    std::string result;
    size_t position = 0;
    while (true) {
        const size_t begin = text.find(BEGIN, position);
        if (begin == std::string::npos) {
            break;
        }
        const size_t labelStart = begin + BEGIN.size();
        const size_t labelEnd = text.find(DASHES, labelStart);
        if (labelEnd == std::string::npos) {
            break;
        }
        const std::string label = text.substr(labelStart, labelEnd - labelStart);
        const size_t headerEnd = labelEnd + DASHES.size();
        if (label.size() < KEY_LABEL.size() ||
            label.compare(label.size() - KEY_LABEL.size(), KEY_LABEL.size(), KEY_LABEL) != 0) {
            result.append(text, position, headerEnd - position);
            position = headerEnd;
            continue;
        }
        result.append(text, position, headerEnd - position);
        result += REDACTED;
        const std::string endLine = "-----END " + label + DASHES;
        const size_t end = text.find(endLine, headerEnd);
        if (end == std::string::npos) {
            return result;
        }
        position = end;
    }
    result.append(text, position, std::string::npos);
    return result;
}

// "Name: value" lines of a textual HTTP message.
std::string redactHeaderLines(const std::string& text)
{
    std::string result;
    size_t position = 0;
    while (position < text.size()) {
        size_t end = text.find('\n', position);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(position, end - position);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && isSecretHeader(line.substr(0, colon))) {
            size_t valueEnd = line.size();
            while (valueEnd > colon + 1 && (line[valueEnd - 1] == '\n' || line[valueEnd - 1] == '\r')) {
                --valueEnd;
            }
            std::string value = line.substr(colon + 1, valueEnd - colon - 1);
            const size_t first = value.find_first_not_of(' ');
            value = first == std::string::npos ? "" : value.substr(first);
            line = line.substr(0, colon) + ": " + redactHeader(line.substr(0, colon), value) + line.substr(valueEnd);
        }
        result += line;
        position = end;
    }
    return result;
}

} // namespace

std::string redactHeader(const std::string& name, const std::string& value)
{
    if (!isSecretHeader(name)) {
        return value;
    }
    // The scheme (Basic, Bearer) helps troubleshooting and reveals nothing.
    const size_t space = value.find(' ');
    return space == std::string::npos ? REDACTED : value.substr(0, space) + " " + REDACTED;
}

std::string redactSecrets(const std::string& text)
{
    return redactHeaderLines(redactPrivateKeys(text));
}

bool isEnvEnabled(const std::string& variable)
{
    const char* value = std::getenv(variable.c_str());
    if (!value) {
        return false;
    }
    const std::string text = lower(value);
    return text == "1" || text == "true";
}

bool isDebugRequestEnabled()
{
    return isEnvEnabled("OV_DEBUG_PRINT_REQUEST");
}

bool isDebugRequestHeaderEnabled()
{
    return isEnvEnabled("OV_DEBUG_PRINT_REQUEST_HEADER");
}

bool isDebugRequestBodyEnabled()
{
    return isEnvEnabled("OV_DEBUG_PRINT_REQUEST_BODY");
}

bool isDebugResponseEnabled()
{
    return isEnvEnabled("OV_DEBUG_PRINT_RESPONSE");
}

void printRequest(const web::http::http_request& request)
{
    const std::string method = request.method();
    const std::string target = request.request_uri().to_string();
    const std::string version = request.http_version().to_utf8string();
    emit("Request: " + method + ' ' + target + ' ' + version, coloured(GREEN, "Request:") + ' ' +
                                                                  coloured(RED, method) + ' ' + coloured(RED, target) +
                                                                  ' ' + coloured(RED, version));
}

void printHeaders(const web::http::http_headers& headers)
{
    std::string block;
    if (headers.empty()) {
        block = "{ }";
    } else {
        block = "{";
        for (const auto& [name, value] : headers) {
            block += "\n    \"" + name + "\": \"" + redactHeader(name, value) + "\",";
        }
        block.back() = '\n';
        block += "}";
    }
    emit("Headers:\n" + block, coloured(GREEN, "Headers:") + '\n' + coloured(BLUE, block));
}

void printRequestBody(const web::http::http_request& request)
{
    std::string text = "{ }";
    auto body = request.body();
    if (body.is_valid()) {
        if (body.can_seek()) {
            const auto start = body.tell();
            concurrency::streams::container_buffer<std::string> buffer;
            body.read_to_end(buffer).wait();
            body.seek(start);
            text = redactSecrets(buffer.collection());
        } else {
            // Reading would consume what the server is to receive.
            text = "(body stream cannot be rewound; not shown)";
        }
    }
    emit("Body: " + text, coloured(GREEN, "Body:") + ' ' + coloured(YELLOW, text));
}

void printResponse(const web::http::http_response& response)
{
    response.content_ready().wait();
    const std::string text = redactSecrets(response.to_string());
    emit("Response: " + text, coloured(GREEN, "Response:") + ' ' + coloured(RED, text));
}

} // namespace debug
