// Large lists of an envelope written as text rather than as a document tree:
// escaping exactly as the document writer escapes, and the splice point
// where such text takes its place in the serialised envelope. Building a
// node per value and serialising them costs most of a whole-tree answer;
// the text is written once, and the bytes on the wire are the same.
#pragma once

#include <cstddef>
#include <mxml.h>
#include <string>

// Appends text with & < > " written as entities, as the writer does.
void xml_append_escaped(std::string &out, const char *text);

// Appends <name>text</name>, or <name /> when text is empty: the writer's
// forms for an element holding one text and for an empty one.
void xml_append_element(std::string &out, const char *name, const char *text);

// The text kept for one outgoing document until it is serialised.
struct XmlSplice {
    std::string kept;
    bool pending = false;
};

// Makes text (well-formed XML) the content of parent, which must have no
// children: a marker child stands for it until the document is serialised.
// One splice per document at a time (a new one replaces a kept one). 0, or
// -1 when the marker could not be added.
int xml_splice_into(XmlSplice &sp, mxml_node_t *parent, std::string &&text);

// Forgets a kept text, when its document is given up.
void xml_splice_drop(XmlSplice &sp);

// True while a text waits for its document to be serialised.
bool xml_splice_pending(const XmlSplice &sp);

// Bytes the kept text adds to a serialised document beyond its marker.
size_t xml_splice_growth(const XmlSplice &sp);

// In the serialised document at buf (len bytes, NUL-terminated, cap bytes
// of room), puts the kept text in place of the last marker and forgets the
// text. Returns the new length, or -1 (text forgotten, buf untouched) when
// there is no marker or too little room.
long xml_splice_apply(XmlSplice &sp, char *buf, size_t len, size_t cap);
