// Leak-checker settings of this test executable, built in so that the tests
// behave the same under ctest and when run by hand.

extern "C" const char* __lsan_default_suppressions()
{
    // The HTTP library keeps a few small objects per worker thread until the
    // process ends, whether or not a client is still alive; they are not
    // ours to free.
    return "leak:libcpprest.so\n";
}
