// The factory-reset flag file fr.conf: "1" after a factory reset until the
// next start-up has queued "0 BOOTSTRAP".
#pragma once

// Writes the flag (4 bytes, first byte '0' + flag) atomically and mirrors the
// flag into store item 0x300002. 0 or -1.
int write_fr_conf(const char *path, int flag);
// The flag (first byte minus '0'); 0 for a missing file (then created empty);
// -2 for an empty file; -1 on error.
int read_fr_conf(const char *path);
