// Sanitizer settings of this test executable, built in so that the tests
// behave the same under ctest and when run by hand. They do not reach the
// server, which runs as a child process with its own checks.

extern "C" {

// cpprest's stream buffers are instantiated both in the HTTP library and
// here; the dynamic-type check sees two type-information copies (ubsan.supp).
const char* __ubsan_default_options()
{
    return "suppressions=" ORVEL_SERVER_TEST_DIR "/ubsan.supp:print_stacktrace=1:halt_on_error=1";
}

// Per-thread and shared TLS state that the HTTP library's worker threads
// keep until the process ends. OpenSSL is built without frame pointers, so
// the recorded stacks end inside it and cannot name the HTTP library.
const char* __lsan_default_suppressions()
{
    return "leak:libcpprest.so\nleak:libcrypto.so\nleak:libssl.so\n";
}
}
