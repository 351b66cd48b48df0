// Framing of the ACS's HTTP replies from the raw bytes of a connection: where
// one reply ends, its body decoded, and the reply rewritten as plain text.
#pragma once

#include <cstddef>
#include <string>

// What the framer learnt about one complete reply.
struct http_frame_info {
    int status;            // status code of the status line, 0 when unknown
    size_t head_len;       // raw bytes of the head, blank line included
    size_t body_len;       // decoded body bytes
    size_t consumed;       // raw bytes this reply took (head + framed body); bytes after it belong to the next
    bool chunked;          // the body was chunked
    bool close_delimited;  // the body ran to the close of the connection
    bool connection_close; // the server closes after this reply: "Connection: close" (any case, in a token list), or HTTP/1.0 without "keep-alive"
};

// Results of http_frame_reply.
enum { HTTP_FRAME_TOO_LARGE = -2, HTTP_FRAME_ERROR = -1, HTTP_FRAME_MORE = 0, HTTP_FRAME_DONE = 1 };

// Frames the reply at the start of raw. Called again with the longer buffer
// after every read until it says DONE or ERROR; the same bytes always give
// the same answer, so a reply split anywhere frames as the whole one does.
//
// raw/len: the bytes received so far for this reply (may hold NUL bytes);
// peer_closed: the ACS has closed its side, no more bytes will come;
// limit: the largest normalised reply (head + body) accepted.
// DONE: *out = the head as received, less any Transfer-Encoding line and, when
// there was none, plus a "Content-Length: N" line as its last line, then the
// blank line and the N decoded body bytes; *info filled.
// (A chunked reply also loses its Content-Length lines, which the chunking
// overrides, so its only length line is the one added.)
// MORE: wait for more bytes. ERROR: logged (why, and the size when too large).
// TOO_LARGE: the head announces a Content-Length body that would make the
// reply exceed limit (logged); the connection stays usable, since where the
// reply ends is known: *info is filled except body_len (consumed = head and
// announced body: the raw bytes to skip), *out is untouched. A chunked or
// close-delimited reply over the limit is an ERROR: its end is not known.
// *out and *info are otherwise only written on DONE.
//
// Framing follows RFC 7230 section 3.3.3: no body for 1xx, 204 and 304;
// chunked when the Transfer-Encoding is chunked (any other transfer coding is
// refused); else by Content-Length; else until the connection closes. A head
// ends at the first empty line ("\r\n\r\n", or a bare "\n\n") and may not
// exceed 16 KiB. A status line that begins with "HTTP/" but carries no
// readable code frames as a bodyless reply with status 0, for the reply
// parser to judge.
int http_frame_reply(const char *raw, size_t len, bool peer_closed, size_t limit, std::string *out,
                     http_frame_info *info);
