#pragma once
// Captures what is written to file descriptor 2 while a callable runs.

#include <cstdio>
#include <string>

#include <unistd.h>

namespace velmora::test {

template <class F>
std::string capture_stderr(F&& f) {
    std::fflush(stderr);
    std::FILE* tmp = std::tmpfile();
    const int saved = ::dup(2);
    ::dup2(::fileno(tmp), 2);
    f();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string out;
    std::rewind(tmp);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
    std::fclose(tmp);
    return out;
}

}  // namespace velmora::test
