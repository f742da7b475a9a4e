/**
 * @file kivo_ipc.h
 * @brief Local IPC: numbered calls between processes of one machine over local stream sockets,
 * with typed data values as arguments.
 */
#ifndef KIVO_IPC_H_
#define KIVO_IPC_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/** @brief The begin tag of a frame: "STX" and a terminator (3 bytes go out). */
KIVO_API extern const char KIVO_IPC_COMM_BEGIN_TAG[4];
/** @brief The end tag of a frame: "ETX" and a terminator (3 bytes go out). */
KIVO_API extern const char KIVO_IPC_COMM_END_TAG[4];
/** @brief The text a server sends to each new client, 21 bytes with its zero. */
KIVO_API extern const char KIVO_IPC_NEGOTIATION[21];

/* Command codes of a frame. */
#define KIVO_IPC_CMD_HEARTBEAT 1
#define KIVO_IPC_CMD_REQUEST 2
#define KIVO_IPC_CMD_RESPONSE 3
#define KIVO_IPC_CMD_POST 4

/* Return value a call receives when the callee could not run its request:
 * no handler thread could be had (thread or memory limits) and none was
 * running to take it later, or too many requests were waiting already. The
 * callee's function was not called. */
#define KIVO_IPC_RET_NOT_RUN (-2147483647 - 1)

/* Largest data length of one frame, and the buffer that holds such a frame. */
#define KIVO_IPC_MAX_DATA_LEN 524288u
#define KIVO_IPC_MAX_BUFFER_LEN (12u + KIVO_IPC_MAX_DATA_LEN)

/* A frame in memory: this record, then the data. Callers build requests in
 * such a buffer with kivo_ipc_format_request_buffer. The data continue past
 * the record: data_buf is at offset 9 and has data_len bytes. */
typedef struct IPC_COMM_DATA {
  uint8_t seq_num;       /* 1..255 */
  uint8_t cmd;           /* KIVO_IPC_CMD_* */
  uint8_t reserved[2];   /* alignment, not used */
  uint32_t data_len;     /* host byte order */
  uint8_t need_response; /* set by the receiver; never sent */
  uint8_t data_buf[3];
} IPC_COMM_DATA;

/** Fills the connection callbacks for a new peer; 0 accepts it. */
typedef struct kivo_ipc_conn_callbacks kivo_ipc_conn_callbacks_t;
typedef int (*kivo_ipc_on_connect_t)(kivo_handle_t server, const char *caller_name,
                                     kivo_ipc_conn_callbacks_t *conn_callbacks, void *user_data);
typedef void (*kivo_ipc_on_connected_t)(kivo_handle_t conn, const char *peer_name, void *user_data);
typedef void (*kivo_ipc_on_disconnected_t)(kivo_handle_t conn, const char *name, void *user_data);
/* args_in belongs to the library; *args_out (when args_out is not null) may
 * receive a new value, which the library sends and then closes. */
typedef int (*kivo_ipc_on_call_t)(kivo_handle_t conn, uint32_t func_id, kivo_handle_t args_in,
                                  kivo_handle_t *args_out, void *user_data);

/* Callbacks of one connection, copied into it. */
struct kivo_ipc_conn_callbacks {
  kivo_ipc_on_connected_t on_connected;
  kivo_ipc_on_disconnected_t on_disconnected;
  kivo_ipc_on_call_t on_call;
  void *user_data;
};

/* Callbacks of a server, copied into it. */
typedef struct kivo_ipc_server_callbacks {
  kivo_ipc_on_connect_t on_connect;
  void *user_data;
} kivo_ipc_server_callbacks_t;

/**
 * @brief Creates the process-wide pool of 256 threads that run request and
 * response handlers.
 * @return true, or false when the pool cannot be made.
 */
KIVO_API bool kivo_ipc_init(void);
/** @brief Closes the handler pool; every endpoint must be destroyed first. */
KIVO_API void kivo_ipc_uninit(void);

/**
 * @brief Publishes a server under the local name `name`.
 * @param name local name, up to 108 characters (longer ones are cut).
 * @param max_connection listen backlog and most accepted connections (> 0).
 * @param cb_func callbacks, copied; on_connect is required.
 * @return a server handle (type 15), or KIVO_INVALID_HANDLE on a bad
 * argument, a name already in use, or exhausted resources.
 * @note The server's own thread "ipc_server_proc" accepts clients and
 * calls on_connect, and the server-side on_connected and on_disconnected.
 * A peer's requests run (on_call) only after its on_connected has returned;
 * responses to calls made from on_connected are received meanwhile, so such
 * a call is answered unless the peer waits in its own on_connected for a
 * call back. A dead peer is reported (on_disconnected) at once and freed
 * once its last running on_call has returned.
 */
KIVO_API kivo_handle_t kivo_ipc_create(const char *name, uint32_t max_connection,
                                       const kivo_ipc_server_callbacks_t *cb_func);

/**
 * @brief Connects to server `callee_name` as `caller_name`, synchronously:
 * connect (5 s) and the server's negotiation text (3 s).
 * @param cb_func callbacks, copied; all three functions are required.
 * @return a connection handle (type 15) in the connected state, or
 * KIVO_INVALID_HANDLE on a bad argument, a caller name already bound by
 * another endpoint, or a server that cannot be reached or refuses.
 * on_connected has run before this returns, and requests of the server run
 * (on_call) only after it has returned.
 */
KIVO_API kivo_handle_t kivo_ipc_open(const char *callee_name, const char *caller_name,
                                     const kivo_ipc_conn_callbacks_t *cb_func);

/**
 * @brief Like kivo_ipc_open, but returns at once; the connection's thread
 * connects, and connects again after every loss, until it is destroyed.
 * @return a connection handle (not connected yet), or KIVO_INVALID_HANDLE.
 */
KIVO_API kivo_handle_t kivo_ipc_open_async(const char *callee_name, const char *caller_name,
                                           const kivo_ipc_conn_callbacks_t *cb_func);

/**
 * @brief Destroys a server (with all its connections) or a connection made
 * by kivo_ipc_open or kivo_ipc_open_async.
 * @return true when destroyed; false for a connection owned by a server
 * (the server destroys those) or an object that is not an IPC endpoint.
 * @note Waits for the handlers running on the connection to end (except
 * the caller's own, when called from one of them); waiting calls on it
 * return -13 (-213 from kivo_ipc_call) with *ret = -8. Destroying a server
 * waits for every handler of its connections.
 */
KIVO_API bool kivo_ipc_destroy(kivo_handle_t handle);

/**
 * @brief Calls function `func_id` of the peer.
 * @param args_in input values (a typed data chain, not consumed) or null.
 * @param ret null for a post (nothing is awaited); else receives the
 * callee's return value (KIVO_IPC_RET_NOT_RUN when the callee could not run
 * the request), or -8 when the connection was lost or destroyed during the
 * wait; left untouched on every other failure.
 * @param args_out null, or (only with ret) receives the output chain,
 * owned by the caller, or null.
 * @return 0 on success; -1 null ipc, -2 args_out without ret, -3 not a
 * connection, -4 not connected, -5 no memory, -100-k formatting failed with
 * -k (-106: the arguments do not fit in one frame), -200-k
 * kivo_ipc_call_by_request_buffer failed with -k (-213: no response within
 * 30 s, or the connection was lost or destroyed).
 * @note Thread-safe; waits up to 30 s in all, sending included: a request
 * the peer does not take within that time (it stopped reading) marks the
 * connection broken and returns -213.
 */
KIVO_API int kivo_ipc_call(kivo_handle_t ipc, uint32_t func_id, kivo_handle_t args_in, int *ret,
                           kivo_handle_t *args_out);

/**
 * @brief Builds a request for `func_id` with `args_in` in the caller's buffer.
 * @param buffer starts with an IPC_COMM_DATA record.
 * @param buffer_len on entry the buffer's size; on success the bytes used.
 * @param need_response true: a call (cmd 2); false: a post (cmd 4).
 * @return 0; -1 null ipc, -2 null buffer, -3 null buffer_len, -4 buffer
 * not larger than 12 bytes, -5 not a connection, -6 the request does not fit
 * in the buffer or in one frame (524288 data bytes).
 */
KIVO_API int kivo_ipc_format_request_buffer(kivo_handle_t ipc, uint32_t func_id,
                                            kivo_handle_t args_in, void *buffer,
                                            uint32_t *buffer_len, bool need_response);

/**
 * @brief Sends a request built with kivo_ipc_format_request_buffer; its
 * seq_num and caller flag are overwritten.
 * @param buffer_len the buffer's size in bytes.
 * @return 0; -1 null ipc, -3 buffer_len below 12, -2 args_out without ret,
 * -4 data_len + 9 beyond buffer_len, -5 not a connection, -6 not connected,
 * -7 no event, -9 no sequence number free, -10 connection being destroyed,
 * -11 too many calls waiting, -12 not sent (also for data beyond one frame),
 * -13 not sent or not answered within 30 s (the connection is broken when
 * the peer did not take the request; *ret untouched), or the connection was
 * lost or destroyed while waiting (*ret = -8 then).
 */
KIVO_API int kivo_ipc_call_by_request_buffer(kivo_handle_t ipc, void *buffer, uint32_t buffer_len,
                                             int *ret, kivo_handle_t *args_out);

KIVO_END_DECLS

#endif /* KIVO_IPC_H_ */
