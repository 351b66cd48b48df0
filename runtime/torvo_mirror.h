// Mirroring the agent's state files into the device's configuration store
// (libtorvo). The store is a copy for the device; the files stay the agent's
// source of truth, so no result of a store call changes what the agent does.
#pragma once

#include <cstddef>

constexpr unsigned TORVO_ID_FR_FLAG = 0x300002;    // factory-reset flag, 4 bytes
constexpr unsigned TORVO_ID_ATTRI_BASE = 0x300031; // attri.conf chunks
constexpr unsigned TORVO_ID_DL_BASE = 0x300100;    // dl.conf chunks
constexpr size_t TORVO_CHUNK_SIZE = 1024;
constexpr int TORVO_FLAG_CLEAR = 0x100;

// Writes data as consecutive 1024-byte items base, base + 1, ... (the last one
// the remainder, none for empty data) and clears the item after the last.
void torvo_mirror_bytes(unsigned base, const void *data, size_t len);
// Reads the file at path back and mirrors it as above. Returns 0, or -1 when
// the file cannot be read (nothing is written to the store then).
int torvo_mirror_file(const char *path, unsigned base);
// Writes one item as it is, without a clearing call (a new, empty attri.conf
// as the single item 0x300031).
void torvo_write_item(unsigned id, const void *data, size_t len);
// The factory-reset flag as the 4-byte item 0x300002.
void torvo_write_fr_flag(int flag);
// Clears items 0x300100 and 0x300101 after dl.conf was read and emptied.
void torvo_clear_dl();
