// libtorvo: the device's configuration store. Items are byte strings under
// 32-bit identifiers, kept durably as one file per item in the store
// directory ($TORVO_DIR, else the directory chosen when the library was built).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Flag of write_torvo: with no data and length 0, removes the item.
#define TORVO_CLEAR 0x100

// Opens the store (creating its directory when missing). Both arguments are
// reserved and 0. Returns a handle > 0, or -1.
int open_torvo(int a, int b);
// Stores length bytes from data as item id (flags 0), replacing the item
// atomically; or, with TORVO_CLEAR, no data and length 0, removes it (an
// absent item is fine). 0, or -1 (bad handle or arguments, I/O failure).
int write_torvo(int handle, unsigned int id, const void *data, int length, int flags);
// Closes a handle; 0, or -1 for a handle that is not open.
int close_torvo(int handle);

// Reads item id into buf[cap]. Returns the item's full length (which may be
// larger than cap; only cap bytes are copied), or -1 when it does not exist.
int read_torvo(int handle, unsigned int id, void *buf, int cap);
// The store directory in use.
const char *torvo_dir(void);

#ifdef __cplusplus
}
#endif
