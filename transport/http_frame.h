// Framing of HTTP replies from the raw bytes of a connection: where one reply
// ends, its body decoded, and the reply rewritten as plain text (the ACS's
// replies, buffered whole); and the same framing in pieces for a body that is
// streamed as it arrives (the file server's, too large to buffer).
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

// ---------------------------------------------------------------- in pieces
// The same rules as http_frame_reply, for a caller that cannot hold the whole
// reply: it finds the head, then feeds the bytes after it to a decoder that
// hands the body on as it comes. Nothing here logs: a failure is described in
// an http_frame_fault, for the caller's own log line.

// Why framing failed.
enum {
    HTTP_FAULT_NONE = 0,
    HTTP_FAULT_HEAD_LONG,       // no empty line within the head cap
    HTTP_FAULT_HEAD_NUL,        // a NUL byte in the head
    HTTP_FAULT_NOT_HTTP,        // the first line does not begin with "HTTP/"
    HTTP_FAULT_CODING,          // a transfer coding other than chunked or identity (text: the coding)
    HTTP_FAULT_CODING_ORDER,    // the transfer codings do not end in chunked (text: the last one)
    HTTP_FAULT_LENGTH,          // a Content-Length that is not decimal digits (text: it)
    HTTP_FAULT_LENGTHS_DIFFER,  // Content-Length values that differ
    HTTP_FAULT_BODY_TOO_LARGE,  // the body (announced or so far) exceeds max_body
    HTTP_FAULT_CHUNK_LINE_LONG, // a chunk-size line longer than size bytes
    HTTP_FAULT_CHUNK_SIZE,      // a chunk-size line that is not hex digits [blanks] [";" ...] (text: the line)
    HTTP_FAULT_CHUNK_TOO_LARGE, // a chunk size that overflows or takes the body past max_body (text: its digits)
    HTTP_FAULT_CHUNK_END,       // chunk data of size bytes not followed by CRLF (or LF)
    HTTP_FAULT_TRAILER_LONG,    // a trailer longer than size bytes
    HTTP_FAULT_TRUNCATED,       // the peer closed before the body's end
    HTTP_FAULT_SINK,            // the sink refused the bytes
};

struct http_frame_fault {
    int code;      // HTTP_FAULT_*
    size_t size;   // the number the code names, else 0
    char text[41]; // the offending text, cut at 40 bytes (may stop early at a NUL byte)
};

// The head at the start of a reply.
struct http_head_frame {
    size_t head_len;        // bytes of the head, blank line included
    http_frame_fault fault; // after ERROR
};

// Finds the head at the start of raw[0, len): it must end within cap bytes,
// hold no NUL byte and begin with "HTTP/". DONE (head_len set), MORE (no
// empty line yet, fewer than cap bytes), or ERROR (fault set).
int http_frame_head(const char *raw, size_t len, size_t cap, http_head_frame *out);

// How a body is delimited.
enum { HTTP_BODY_NONE, HTTP_BODY_LENGTH, HTTP_BODY_CHUNKED, HTTP_BODY_TO_CLOSE };

// Where a decoder stands in its body.
enum {
    HTTP_AT_CHUNK_SIZE, // before a chunk-size line
    HTTP_IN_DATA,       // in body bytes: of the Content-Length body, of a chunk, or to the close
    HTTP_AT_DATA_END,   // after a chunk's data, before its line end
    HTTP_AT_DATA_LF,    // after the CR of that line end
    HTTP_IN_TRAILER,    // after the last chunk, in the trailer
    HTTP_AT_END,        // the body is complete
};

// The state of one body being decoded; a plain value, set up by
// http_body_begin and advanced by http_body_feed.
struct http_body_decoder {
    int mode;               // HTTP_BODY_*
    int state;              // HTTP_AT_* / HTTP_IN_*
    size_t left;            // in the data of a Content-Length body or of a chunk: bytes still to come
    size_t chunk;           // size of the current chunk
    size_t body_len;        // decoded bytes handed on so far
    size_t max_body;        // body_len never exceeds this
    size_t trailer_len;     // raw trailer bytes taken so far
    http_frame_fault fault; // after ERROR
};

// Takes the decoded body bytes; false stops the decoding (HTTP_FAULT_SINK).
typedef bool (*http_body_sink)(void *ctx, const char *data, size_t len);

// Sets *d up for the body that follows head[0, head_len) (a whole head, as
// http_frame_head found it) in a reply of the given status: no body for 0
// (unreadable), 1xx, 204 and 304, then the rules of http_frame_reply. max_body bounds the
// decoded body. 0, or -1 with d->fault set (a transfer coding other than
// chunked, an unusable or ambiguous Content-Length, one over max_body).
int http_body_begin(http_body_decoder *d, const char *head, size_t head_len, int status, size_t max_body);

// Decodes what it can of data[0, len), the bytes that follow those fed
// before, handing body bytes to sink (may be null) as they come. *used: the
// raw bytes taken; the rest, an unfinished chunk-size or trailer line, must
// be fed again at the front of the next bytes. peer_closed: no byte follows
// data. DONE: the body is complete and data[*used, len) is not part of it;
// MORE: feed more bytes; ERROR: d->fault says why (HTTP_FAULT_TRUNCATED when
// the peer closed before the end). A chunk-size line may take 4 KiB and the
// trailer 16 KiB.
int http_body_feed(http_body_decoder *d, const char *data, size_t len, bool peer_closed, http_body_sink sink,
                   void *ctx, size_t *used);
