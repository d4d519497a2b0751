/*
 * Checks the messages that errorf, httpError and sysError build, and when the kind of an inner
 * error can still be found from the outer one.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/error.h"

using namespace ef;

TEST(Errors, FormatVerbs) {
    Error inner("disk full");
    EXPECT_EQ(errorf("copy %s: %d bytes left", "a.txt", 42).message(), "copy a.txt: 42 bytes left");
    EXPECT_EQ(errorf("open %q", "C:\\Games\\\"x\"").message(), "open \"C:\\\\Games\\\\\\\"x\\\"\"");
    EXPECT_EQ(errorf("100%% done: %v", inner).message(), "100% done: disk full");
    // A verb without an argument leaves a marker in the text.
    EXPECT_EQ(errorf("missing %s").message(), "missing %!s(MISSING)");
}

TEST(Errors, WrapKeepsCauseFindableAndVDoesNot) {
    Error http = httpError(404, "https://h/x");
    EXPECT_EQ(http.message(), "HTTP 404 from https://h/x");
    // Two layers of %w, so find has to go through both to reach the HTTP error with its status and
    // op.
    Error wrapped = errorf("could not create temp dir: %w", errorf("layer: %w", http));
    EXPECT_EQ(wrapped.message(), "could not create temp dir: layer: HTTP 404 from https://h/x");
    const Error* found = wrapped.find(ErrorKind::Http);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->status, 404);
    EXPECT_EQ(found->op, "https://h/x");
    EXPECT_FALSE(wrapped.is(ErrorKind::Redirect));

    // %v gives the same text as %w but keeps no cause to search.
    Error printed = errorf("layer: %v", http);
    EXPECT_EQ(printed.message(), "layer: HTTP 404 from https://h/x");
    EXPECT_FALSE(printed.is(ErrorKind::Http));
}

TEST(Errors, SystemErrorsCarryKinds) {
    EXPECT_TRUE(sysError("open", "/x", ENOENT).is(ErrorKind::NotFound));
    EXPECT_TRUE(sysError("rename", "/x", EACCES).is(ErrorKind::AccessDenied));
    EXPECT_EQ(sysError("open", "/x", ENOENT).message(), "open /x: no such file or directory");
}
