/* The calling convention between the agent and the device function library.
 * Shared by both sides: the agent (datamodel/dev_func.*) and the simulated
 * gateway (devsim/). Plain C, and nothing else of the agent is included here. */
#ifndef DATAMODEL_DEVLIB_ABI_H
#define DATAMODEL_DEVLIB_ABI_H

#ifdef __cplusplus
extern "C" {
#endif

/* Capacities of the areas the agent hands to the library. */
#define DEVLIB_VALUE_SIZE 256    /* text value area of a parameter get */
#define DEVLIB_LOCATE_LEN 4      /* instance numbers along an object's path */
#define DEVLIB_WAN_PARAM_SIZE 120 /* wandev: path of the extra Inform parameter */
#define DEVLIB_UPLOAD_SIZE 10240 /* upfig / uplog: file text area */
#define DEVLIB_ID_SIZE 256       /* manu, oui, class, serial: text area */

/* Parameter operations (first argument of the three-argument call). */
#define DEVLIB_OP_GET 0
#define DEVLIB_OP_SET 1

/* Results of a parameter set, an object add/delete and paramkey. */
#define DEVLIB_OK 0
#define DEVLIB_OK_REBOOT 1        /* done; the device must reboot to apply it */
#define DEVLIB_OK_DIAGNOSTIC 2    /* done; a diagnostic is to be run (set only) */
#define DEVLIB_OK_BOOTSTRAP 3     /* done; a BOOTSTRAP Inform is due (set only) */
#define DEVLIB_INVALID (-2)       /* the value is not acceptable */

/* The generic call, made through call_dev_func(name, a, b, c):
 *  - parameter function: op DEVLIB_OP_GET, value area (DEVLIB_VALUE_SIZE bytes of
 *    text for string/dateTime/base64, an int32_t for int/unsignedInt/boolean),
 *    locate (int[DEVLIB_LOCATE_LEN]); op DEVLIB_OP_SET, the value (text, or the
 *    address of an int32_t), locate.
 *  - object add: 0, int* out (new instance number), locate of the object;
 *    object delete: 1, int* (instance number), locate of the instance.
 *  - paramkey: 1, key text, NULL.
 *  - manu, oui, class, serial: 0, text area (DEVLIB_ID_SIZE), vector (may be NULL). */
typedef int (*devlib_call_fn)(int a, void *b, void *c);

/* obj_instance_func: instance array of `max` zeros (filled with the existing
 * instance numbers), locate of the object. */
typedef int (*devlib_instance_fn)(int *instances, int *locate);

/* install (0 first start, 1 not first), diagnostic (0 success), downsys (flash
 * size in bytes), downkil, taskreb, factory_reset (results not used). */
typedef int (*devlib_void_fn)(void);

/* wandev: fills a DEVLIB_WAN_PARAM_SIZE text area with a parameter path. */
typedef int (*devlib_text_fn)(char *text);

/* trcmd: runs (for devsim: journals) one command; 0 done. */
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

#endif
