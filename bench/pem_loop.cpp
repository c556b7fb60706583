// The reference for the listings of installed certificates: what OpenSSL
// alone costs to read the same files. Reads every certificate of every PEM
// file given (directories: their *.pem files, keys "-key.pem" left out) with
// PEM_read_bio_X509 and touches the fields a listing shows (subject, serial,
// validity), then prints how many certificates it read.
//
//   pem_loop PATH ...

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};

bool isKey(const fs::path& path)
{
    const std::string name = path.filename().string();
    return name.size() >= 8 && name.compare(name.size() - 8, 8, "-key.pem") == 0;
}

long readFile(const fs::path& path)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) {
        return 0;
    }
    long count = 0;
    for (;;) {
        std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) {
            break;
        }
        char subject[256];
        X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof(subject));
        const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
        const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
        if (serial != nullptr && notAfter != nullptr && subject[0] != '\0') {
            ++count;
        }
    }
    return count;
}

} // namespace

int main(int argc, char** argv)
{
    long certificates = 0;
    for (int i = 1; i < argc; ++i) {
        const fs::path path = argv[i];
        std::error_code error;
        if (fs::is_directory(path, error)) {
            for (const auto& entry : fs::directory_iterator(path, error)) {
                if (entry.path().extension() == ".pem" && !isKey(entry.path())) {
                    certificates += readFile(entry.path());
                }
            }
        } else {
            certificates += readFile(path);
        }
    }
    std::printf("%ld certificates\n", certificates);
    return certificates > 0 ? 0 : 1;
}
