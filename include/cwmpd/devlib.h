/* cwmpd device library interface.
 *
 * The agent reaches the gateway's hardware and configuration through one
 * shared library that the gateway maker writes: a set of plain C functions
 * with the shapes below. The agent never links against it; it opens the file
 * named by the `lib` entry of param.xml with dlopen() and looks every function
 * up by the name param.xml gives it. Build a library with
 *
 *     cc $(pkg-config --cflags cwmpd-devlib) -shared -fPIC -o libmydev.so mydev.c
 *
 * and export each function with C linkage under exactly its param.xml name.
 * This header is plain C and self-contained; it is the only file of the agent
 * a device library needs.
 *
 * LOAD CONTRACT
 *  - The agent loads the library once per unit of work: one RPC of the ACS,
 *    the gathering of one Inform, one queued task (reboot, download, upload,
 *    diagnostic, factory reset), one control-channel command, and the start-up
 *    sequence. Within a unit each function is looked up at most once and may
 *    be called many times (a GetParameterValues of N values makes N calls over
 *    one load). At the end of the unit the library is closed, so a new file
 *    put in its place is used from the next unit on. A call the agent makes
 *    outside any unit loads and closes the library around that one call.
 *  - The library must therefore keep no state in memory that has to outlive a
 *    unit: anything that must last belongs in the device's own store. It MAY
 *    cache what it reads within one load (for example in a structure built on
 *    first use and released by a destructor / __attribute__((destructor))),
 *    and must write through on every change, because the agent may be killed
 *    or the library closed at any point between two calls.
 *  - A C++ library is only really unloaded by glibc when it holds no
 *    "unique" symbols (build it with -fno-gnu-unique) and no thread_local
 *    objects with destructors; otherwise its memory outlives dlclose().
 *  - Two units may be open at once in different threads of the agent (an RPC
 *    of the session and a queued task): every function must be thread-safe.
 *  - Functions are called without any signal being blocked and must not
 *    call exit() or change the process's signal handlers.
 *
 * REQUIRED AND OPTIONAL FUNCTIONS
 * At start-up, once the data model is built, the agent looks up every name
 * param.xml gives and logs each one that is missing:
 *     device function <name> missing from <library path>
 *  - Required: manu, oui, class, serial (the Inform's device identity:
 *    without them no valid Inform can be built and every session fails), install (its answer decides the BOOTSTRAP event: without
 *    it start-up fails), and the function of every parameter the ACS reads
 *    (without it that parameter fails with Fault 9002).
 *  - Optional: wandev (without it the Inform is sent without the WAN address
 *    parameter, with a log line), paramkey, the object and instance
 *    functions, and the transfer and device-action functions (downsys,
 *    downkil, downpar, taskwst, taskweb, taskfla, taskreb, upfig, uplog,
 *    trcmd, factory_reset, diagnostic). Without one of these only the
 *    operation that needs it fails, with a log line naming the function, and
 *    the ACS receives the fault or failed transfer result of that operation.
 *
 * RESULTS
 * A function returns 0 on success and -1 on failure unless its shape says
 * otherwise; the agent treats any other negative value as a failure too.
 */
#ifndef CWMPD_DEVLIB_H
#define CWMPD_DEVLIB_H

#ifdef __cplusplus
extern "C" {
#endif

/* Version of this interface; raised when a shape or a constant changes. */
#define CWMPD_DEVLIB_VERSION 1

/* Capacities of the areas the agent hands to the library. Each text area is
 * zero-filled before the call; the library writes at most capacity-1 bytes
 * and a terminating NUL (the agent forces the last byte to NUL afterwards). */
#define DEVLIB_VALUE_SIZE 256     /* text value area of a parameter get */
#define DEVLIB_LOCATE_LEN 4       /* instance numbers along an object's path */
#define DEVLIB_WAN_PARAM_SIZE 120 /* wandev: path of the extra Inform parameter */
#define DEVLIB_UPLOAD_SIZE 10240  /* upfig / uplog: file text area */
#define DEVLIB_ID_SIZE 256        /* manu, oui, class, serial: text area */

/* Parameter operations (first argument of the three-argument call). */
#define DEVLIB_OP_GET 0
#define DEVLIB_OP_SET 1

/* Results of a parameter set, an object add/delete and paramkey. */
#define DEVLIB_OK 0
#define DEVLIB_OK_REBOOT 1     /* done; the device must reboot to apply it */
#define DEVLIB_OK_DIAGNOSTIC 2 /* done; a diagnostic is to be run (set only) */
#define DEVLIB_OK_BOOTSTRAP 3  /* done; a BOOTSTRAP Inform is due (set only) */
#define DEVLIB_INVALID (-2)    /* the value is not acceptable */

/* Locate: int[DEVLIB_LOCATE_LEN], the instance numbers of the enclosing
 * multi-instance objects from the root down, unused entries 0. For
 * "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.2.WANIPConnection.3.X"
 * it is {1, 2, 3, 0}. NULL for the fixed functions. */

/* The three-argument call: int fn(int a, void *b, void *c).
 *  - parameter function (one per parameter of param.xml):
 *      get: a = DEVLIB_OP_GET, b = value area, c = locate.
 *           string, dateTime, base64: b is DEVLIB_VALUE_SIZE bytes of text;
 *           int, unsignedInt, boolean: b is an int32_t.
 *           -> 0, or -1 (the parameter cannot be read).
 *      set: a = DEVLIB_OP_SET, b = the value (NUL-terminated text, or the
 *           address of an int32_t as above), c = locate.
 *           -> DEVLIB_OK, DEVLIB_OK_REBOOT, DEVLIB_OK_DIAGNOSTIC,
 *              DEVLIB_OK_BOOTSTRAP, DEVLIB_INVALID, or -1 (device error).
 *  - object function (obj_dev_func of a multi-instance object):
 *      add:    a = 0, b = int* receiving the new instance number,
 *              c = locate of the object.
 *      delete: a = 1, b = int* holding the instance number,
 *              c = locate of the instance.
 *      -> DEVLIB_OK, DEVLIB_OK_REBOOT, or -1 (refused).
 *  - paramkey: a = DEVLIB_OP_SET, b = key text (at most 32 characters),
 *      c = NULL; a = DEVLIB_OP_GET, b = DEVLIB_VALUE_SIZE text area.
 *  - manu, oui, class, serial: a = DEVLIB_OP_GET, b = DEVLIB_ID_SIZE text
 *      area, c = NULL. The Inform keeps 64 characters of manu, class and
 *      serial and 6 of oui. */
typedef int (*devlib_call_fn)(int a, void *b, void *c);

/* obj_instance_func: instances = int[max] of zeros, filled with the existing
 * instance numbers (unused entries stay 0); locate of the object. -> 0 / -1. */
typedef int (*devlib_instance_fn)(int *instances, int *locate);

/* No arguments:
 *  install:       0 on the first start of the device, 1 afterwards.
 *  diagnostic:    runs the requested diagnostic; 0 success.
 *  downsys:       flash size in bytes available for an image (> 0).
 *  downkil, taskreb, factory_reset: results not used. */
typedef int (*devlib_void_fn)(void);

/* wandev: fills a DEVLIB_WAN_PARAM_SIZE text area with the full path of the
 * parameter that the Inform reports as the WAN address, under the model's
 * root ("InternetGatewayDevice." or "Device."). -> 0 / -1. */
typedef int (*devlib_text_fn)(char *text);

/* trcmd: runs one command of the control channel; 0 done. */
typedef int (*devlib_cmd_fn)(const char *command);

/* downpar: image, length, type index (0 firmware, 1 web content,
 * 2 configuration) -> 1 firmware, 2 web content, 3 configuration, 0 refused. */
typedef int (*devlib_parse_fn)(char *image, int length, int type_index);

/* taskwst, taskweb, taskfla: image, length -> 0 written. */
typedef int (*devlib_image_fn)(char *image, int length);

/* upfig, uplog: text area, its capacity (DEVLIB_UPLOAD_SIZE) -> 0 when the
 * NUL-terminated file text is stored. */
typedef int (*devlib_upload_fn)(char *text, int capacity);

#ifdef __cplusplus
}
#endif

#endif /* CWMPD_DEVLIB_H */
