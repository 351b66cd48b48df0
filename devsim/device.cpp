// The fixed entries of the simulated gateway: device identity, first-install
// check, parameter key, flash, reboot, factory reset, uploads, commands and
// the diagnostic. Nothing touches the host: actions go to the journal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include <cwmpd/devlib.h>
#include "devsim/state.h"

namespace {

constexpr const char *KEY_MANUFACTURER = "InternetGatewayDevice.DeviceInfo.Manufacturer";
constexpr const char *KEY_OUI = "InternetGatewayDevice.DeviceInfo.ManufacturerOUI";
constexpr const char *KEY_CLASS = "InternetGatewayDevice.DeviceInfo.ProductClass";
constexpr const char *KEY_SERIAL = "InternetGatewayDevice.DeviceInfo.SerialNumber";
constexpr const char *KEY_PARAMKEY = "InternetGatewayDevice.ManagementServer.ParameterKey";
constexpr const char *KEY_DIAG_STATE = "InternetGatewayDevice.IPPingDiagnostics.DiagnosticsState";
constexpr const char *KEY_INSTALLED = "devsim.installed";
constexpr const char *KEY_WANDEV = "devsim.wandev";
constexpr const char *KEY_FLASH_SIZE = "devsim.flash_size";

constexpr const char *DEFAULT_WANDEV =
    "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress";
constexpr const char *DEFAULT_FLASH_SIZE = "8388608";
constexpr int PARAMKEY_MAX = 32; // a CWMP ParameterKey has at most 32 characters

// Reads one identity text (manu, oui, class, serial) into the agent's area.
int identity(int op, void *area, const char *key, const char *def)
{
    if (op != DEVLIB_OP_GET || !area)
        return -1;
    return devsim_get_or(key, def, static_cast<char *>(area), DEVLIB_ID_SIZE);
}

// CRC-32 as zlib computes it (reflected, polynomial 0xEDB88320), bit by bit:
// the journal's checksum of a flashed image, comparable with any zlib.
uint32_t crc32_of(const char *data, int length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < length; i++) {
        crc ^= static_cast<unsigned char>(data[i]);
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Keeps a flashed image beside the state, so tests can compare its bytes,
// and journals its length and checksum.
int flash_image(const char *what, const char *file, const char *image, int length)
{
    if (!image || length < 0)
        return -1;
    std::string path = std::string(devsim_state_dir()) + "/" + file;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return -1;
    fchmod(fileno(f), 0600); // a configuration image can hold secrets
    bool ok = fwrite(image, 1, static_cast<size_t>(length), f) == static_cast<size_t>(length);
    ok = (fclose(f) == 0) && ok;
    if (!ok)
        return -1;
    devsim_journal("flash %s %d bytes crc32 %08x", what, length,
                   static_cast<unsigned>(crc32_of(image, length)));
    return 0;
}

int count_up(const char *key)
{
    char buf[32] = "0";
    devsim_get(key, buf, sizeof buf);
    char next[32];
    snprintf(next, sizeof next, "%ld", strtol(buf, nullptr, 10) + 1);
    return devsim_set(key, next);
}

// A secret is not copied into an uploaded configuration file.
bool secret_key(const std::string &key)
{
    return key.find("Password") != std::string::npos || key.find("Passphrase") != std::string::npos ||
           key.find("PreSharedKey") != std::string::npos || key.find("WEPKey") != std::string::npos;
}

// Appends the whole file to out (nothing when it cannot be read).
void read_file(const std::string &path, std::string &out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
}

// Fills text[capacity] with the tail of a file (the newest part), NUL-terminated.
int file_tail(const std::string &path, char *text, int capacity, const char *header)
{
    if (!text || capacity <= 0)
        return -1;
    std::string body = header;
    read_file(path, body);
    size_t cap = static_cast<size_t>(capacity) - 1;
    if (body.size() > cap)
        body.erase(0, body.size() - cap);
    memcpy(text, body.data(), body.size());
    text[body.size()] = '\0';
    return 0;
}

} // namespace

DEVSIM_EXPORT int install(void)
{
    char v[8];
    if (devsim_get(KEY_INSTALLED, v, sizeof v) == 0)
        return 1;
    if (devsim_set(KEY_INSTALLED, "1") != 0)
        return -1;
    devsim_journal("first start");
    return 0;
}

DEVSIM_EXPORT int manu(int op, void *area, void *locate)
{
    (void)locate;
    return identity(op, area, KEY_MANUFACTURER, "Zorb Networks");
}

DEVSIM_EXPORT int oui(int op, void *area, void *locate)
{
    (void)locate;
    return identity(op, area, KEY_OUI, "00259E");
}

// "class" is a C++ keyword: the entry is defined under another name and
// exported under the symbol name the parameter file uses.
DEVSIM_EXPORT int devsim_class_entry(int op, void *area, void *locate) __asm__("class");
int devsim_class_entry(int op, void *area, void *locate)
{
    (void)locate;
    return identity(op, area, KEY_CLASS, "ZR-1000");
}

DEVSIM_EXPORT int serial(int op, void *area, void *locate)
{
    (void)locate;
    return identity(op, area, KEY_SERIAL, "ZR1000-000001");
}

// Stores the ParameterKey (op 1); op 0 reads it back, so the ParameterKey
// parameter can use this same function.
DEVSIM_EXPORT int paramkey(int op, void *key, void *locate)
{
    (void)locate;
    if (op == DEVLIB_OP_GET) {
        if (!key)
            return -1;
        return devsim_get_or(KEY_PARAMKEY, "", static_cast<char *>(key), DEVLIB_VALUE_SIZE);
    }
    if (op != DEVLIB_OP_SET)
        return -1;
    const char *text = key ? static_cast<const char *>(key) : "";
    if (strnlen(text, PARAMKEY_MAX + 1) > static_cast<size_t>(PARAMKEY_MAX))
        return DEVLIB_INVALID;
    return devsim_set(KEY_PARAMKEY, text) == 0 ? DEVLIB_OK : -1;
}

DEVSIM_EXPORT int upfig(char *text, int capacity)
{
    if (!text || capacity <= 0)
        return -1;
    // The configuration file: every stored value except secrets and the
    // simulator's own keys.
    std::string body = "# ZR-1000 configuration\n";
    std::string state;
    read_file(std::string(devsim_state_dir()) + "/state", state);
    size_t start = 0;
    while (start < state.size()) {
        size_t nl = state.find('\n', start);
        if (nl == std::string::npos)
            nl = state.size();
        std::string line = state.substr(start, nl - start);
        std::string key = line.substr(0, line.find('='));
        if (!secret_key(key) && key.compare(0, 7, "devsim.") != 0)
            body += line + "\n";
        start = nl + 1;
    }
    size_t cap = static_cast<size_t>(capacity) - 1;
    if (body.size() > cap)
        body.resize(cap);
    memcpy(text, body.data(), body.size());
    text[body.size()] = '\0';
    devsim_journal("upload configuration %zu bytes", body.size());
    return 0;
}

DEVSIM_EXPORT int uplog(char *text, int capacity)
{
    int r = file_tail(std::string(devsim_state_dir()) + "/journal", text, capacity, "# ZR-1000 system log\n");
    if (r == 0)
        devsim_journal("upload log %zu bytes", strlen(text));
    return r;
}

DEVSIM_EXPORT int downsys(void)
{
    char v[32];
    if (devsim_get_or(KEY_FLASH_SIZE, DEFAULT_FLASH_SIZE, v, sizeof v) != 0)
        return -1;
    return atoi(v);
}

DEVSIM_EXPORT int downkil(void)
{
    devsim_journal("stop applications");
    return 0;
}

// Classifies an image by the type the ACS gave. An empty image, or one
// beginning with "INVALID", is refused (the way to exercise a refusal).
DEVSIM_EXPORT int downpar(char *image, int length, int type_index)
{
    int type = 0;
    if (image && length > 0 && type_index >= 0 && type_index <= 2 &&
        !(length >= 7 && memcmp(image, "INVALID", 7) == 0))
        type = type_index + 1;
    devsim_journal("classify image %d bytes index %d -> %d", length, type_index, type);
    return type;
}

DEVSIM_EXPORT int taskwst(char *image, int length)
{
    return flash_image("configuration", "flash-config.bin", image, length);
}

DEVSIM_EXPORT int taskweb(char *image, int length)
{
    return flash_image("web", "flash-web.bin", image, length);
}

DEVSIM_EXPORT int taskfla(char *image, int length)
{
    return flash_image("firmware", "flash-firmware.bin", image, length);
}

DEVSIM_EXPORT int taskreb(void)
{
    count_up("devsim.reboots");
    devsim_journal("reboot");
    return 0;
}

DEVSIM_EXPORT int wandev(char *text)
{
    if (!text)
        return -1;
    return devsim_get_or(KEY_WANDEV, DEFAULT_WANDEV, text, DEVLIB_WAN_PARAM_SIZE);
}

DEVSIM_EXPORT int trcmd(const char *command)
{
    if (!command)
        return -1;
    devsim_journal("command %s", command);
    return 0;
}

DEVSIM_EXPORT int factory_reset(void)
{
    count_up("devsim.factory_resets");
    devsim_journal("factory reset");
    return 0;
}

DEVSIM_EXPORT int diagnostic(void)
{
    devsim_journal("diagnostic");
    return devsim_set(KEY_DIAG_STATE, "Complete") == 0 ? 0 : -1;
}
