/**
 * @file kivo_rpc.h
 * @brief Remote procedure calls: the message object with its element writer
 * and reader.
 *
 * A message holds a sequence of typed elements (big-endian on the wire):
 * scalars, strings, and structs and arrays that nest. Messages are shared by
 * reference count: kivo_rpc_msg_add_ref() and kivo_rpc_msg_release() may be
 * called from any thread; writing and reading one message is not
 * synchronised (a message is built by one thread, a received one only read).
 */
#ifndef KIVO_RPC_H_
#define KIVO_RPC_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/** @brief The element id that is never written: "no element". */
#define KIVO_RPC_INVALID_ELEM_ID 0

/** @brief Element type codes. 10, 11, 40, 41 and 50 are big-endian scalars of
 * 8, 1, 4, 8 and 16 bytes; unknown codes carry no value. */
enum {
  MSG_ELM_TYPE_NULL = 0,
  MSG_ELM_TYPE_STRUCT = 1,
  MSG_ELM_TYPE_STRUCT_END = 2,
  MSG_ELM_TYPE_ARRAY = 3,
  MSG_ELM_TYPE_ARRAY_END = 4,
  MSG_ELM_TYPE_INT8 = 20,
  MSG_ELM_TYPE_INT16 = 21,
  MSG_ELM_TYPE_INT32 = 22,
  MSG_ELM_TYPE_INT64 = 23,
  MSG_ELM_TYPE_UINT8 = 30,
  MSG_ELM_TYPE_UINT16 = 31,
  MSG_ELM_TYPE_UINT32 = 32,
  MSG_ELM_TYPE_UINT64 = 33,
  MSG_ELM_TYPE_STRING = 60
};

/** @brief A message: opaque, reference counted. */
typedef struct kivo_rpc_msg kivo_rpc_msg_t;

/** @brief A read position in a message; holds one reference to it. */
typedef struct kivo_rpc_msg_iter {
  kivo_rpc_msg_t *msg; /**< the message read */
  uint32_t offset;     /**< position of the current element in the data */
} kivo_rpc_msg_iter_t;

/** @brief The largest frame body an endpoint accepts or sends (64 MiB): a
 * peer announcing more is disconnected instead of being allocated for. */
#define KIVO_RPC_MAX_FRAME_SIZE (64u * 1024u * 1024u)

/** @brief Endpoint kinds (kivo_rpc_* endpoints are handles of type 21). */
#define RPC_OBJ_TYPE_SERVER 1
#define RPC_OBJ_TYPE_SERVER_CONN 2
#define RPC_OBJ_TYPE_CLIENT 3

/** @brief Callbacks of an endpoint. The caller fills the record (size at
 * least 48) and passes a pointer; the endpoint keeps a copy. All run on the
 * endpoint's loop thread, or on the thread driving it with kivo_rpc_loop()
 * or a waiting kivo_rpc_msg_send(); no lock of the library is held. */
typedef struct KIVO_RPC_CALLBACK {
  uint32_t size; /**< sizeof(KIVO_RPC_CALLBACK): 48 */
  /** A server accepted a peer: fill in the new incoming endpoint's callbacks
   * and context; 0 accepts, anything else refuses the peer. */
  int (*on_peer_connecting)(kivo_handle_t server, void *server_context, const char *peer_name,
                            kivo_handle_t new_endpoint, struct KIVO_RPC_CALLBACK *new_callbacks,
                            void **new_context);
  /** A client connected; an incoming endpoint was accepted. */
  void (*on_connect)(kivo_handle_t endpoint, void *context);
  /** The connection was lost, timed out or closed. */
  void (*on_disconnect)(kivo_handle_t endpoint, void *context);
  /** A request with an id of 1000 or more: `request` is null without data
   * (owned by the library: add a reference to keep it); `response` is an
   * empty message to fill when the sender waits, else null. The result is
   * the reply's code; a negative one sends no data. */
  int (*on_msg)(kivo_handle_t endpoint, uint32_t seq_no, uint32_t msg_id, kivo_rpc_msg_t *request,
                kivo_rpc_msg_t *response, void *context);
  /** A read turn waited 500 ms without data. */
  void (*on_idle)(kivo_handle_t endpoint, void *context);
} KIVO_RPC_CALLBACK;

/** @brief Message ids of a file transfer (answered inside the library). */
#define KIVO_RPC_MSG_FILE_BEGIN 10
#define KIVO_RPC_MSG_FILE_BLOCK 11
#define KIVO_RPC_MSG_FILE_END 12

/** @brief Element ids of the file-transfer messages. */
enum {
  MSG_ELM_BLOCK_SIZE = 1, /**< u32: proposed block size, or the one to use */
  MSG_ELM_BLOCK_DATA = 2, /**< string: a block's bytes */
  MSG_ELM_FILE_NAME = 3,  /**< string: the destination name */
  MSG_ELM_FILE_SIZE = 4,  /**< u32: size of the whole file */
  MSG_ELM_FILE_TOKEN = 5, /**< u64: the receiver's token of the transfer */
  MSG_ELM_MD5_SUM = 6,    /**< string: MD5 digest text of the whole file */
  MSG_ELM_START_POS = 7,  /**< u32: where the transfer starts */
  MSG_ELM_WRITE_SIZE = 8  /**< u32: bytes of the file written so far */
};

/** @brief The largest block a sender uses, whatever the receiver asks. */
#define KIVO_RPC_FILE_MAX_BLOCK_SIZE (1024u * 1024u)

/** @brief A running file transfer (not a handle: end it with
 * kivo_rpc_file_send_end(), never with kivo_close_handle()). */
typedef struct kivo_rpc_file_send kivo_rpc_file_send_t;

/** @brief Progress of a file transfer, on its sending thread. After each
 * block the receiver took: the percentage of the file it holds (a resumed
 * part included), with a null `error`; only the last block reports 100.
 * Then exactly once more, the final call: 100 with a null `error` when the
 * whole file arrived and its MD5 matched, else the percentage reached and
 * the text of the failed step. So the final call is the one with an error
 * or the second with 100; nothing is reported after it. A transfer ended by
 * kivo_rpc_file_send_end() before it finished makes no final call. */
typedef void (*kivo_rpc_file_send_progress_t)(kivo_rpc_file_send_t *file_h, uint32_t percent,
                                              const char *error, void *user);
/** @brief A transfer is announced: return 0 and store in `*file_path` the
 * local path to write (the library copies it before returning and never
 * frees it), or any other value to refuse (it becomes the reply's code).
 * `file_name` is the sender's choice: confine it before use. */
typedef int (*kivo_rpc_on_file_recv_begin_t)(const char *file_name, uint32_t file_size,
                                             char **file_path, void *context);
/** @brief A block was written; `percent` of the file is on disk. */
typedef void (*kivo_rpc_on_file_recv_progress_t)(uint32_t percent, void *context);
/** @brief The file is complete and its MD5 matches. */
typedef void (*kivo_rpc_on_file_recv_end_t)(void *context);

/**
 * @brief Builds the element-size table; kivo_init() calls it.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_rpc_init(void);
/** @brief Stops the RPC module; kivo_uninit() calls it. Does nothing. */
KIVO_API void kivo_rpc_uninit(void);

/**
 * @brief Creates an empty message with room for 64 KiB of elements.
 * @return the message with one reference (release it with
 *         kivo_rpc_msg_release()), or null when memory is exhausted.
 */
KIVO_API kivo_rpc_msg_t *kivo_rpc_msg_create(void);
/**
 * @brief Takes one more reference. Thread-safe.
 * @return the new count, or a negative value for a null message.
 */
KIVO_API int32_t kivo_rpc_msg_add_ref(kivo_rpc_msg_t *msg_h);
/**
 * @brief Drops one reference; the last one frees the message. Thread-safe.
 * @return the new count (0 when freed); 0 for a null message (ignored).
 */
KIVO_API int32_t kivo_rpc_msg_release(kivo_rpc_msg_t *msg);
/** @brief The element bytes (owned by the message). @return null for a null
 * message. */
KIVO_API uint8_t *kivo_rpc_msg_get_raw_buffer(kivo_rpc_msg_t *msg);
/** @brief The number of element bytes. @return 0 for a null message. */
KIVO_API uint32_t kivo_rpc_msg_buffer_len(kivo_rpc_msg_t *msg);
/** @brief The sequence number of a received message. @return 0 for others. */
KIVO_API uint32_t kivo_rpc_msg_seq_no(kivo_rpc_msg_t *msg);
/** @brief The message id of a received message (reply bit cleared).
 * @return 0 for others. */
KIVO_API uint32_t kivo_rpc_msg_id(kivo_rpc_msg_t *msg);
/** @brief Stores a value for the application. @return `msg`. */
KIVO_API kivo_rpc_msg_t *kivo_rpc_msg_set_user_data(kivo_rpc_msg_t *msg, uint64_t user_data);
/** @brief The application's value. @return 0 for a null message. */
KIVO_API uint64_t kivo_rpc_msg_get_user_data(kivo_rpc_msg_t *msg);
/** @brief The message's last tick (no operation of the library sets it).
 * @return the tick, 0 for a null message. */
KIVO_API uint32_t kivo_rpc_msg_last_tick(kivo_rpc_msg_t *msg);
/** @brief Milliseconds elapsed since the message's last tick.
 * @return the elapsed ticks, 0 for a null message. */
KIVO_API uint32_t kivo_rpc_msg_ticks_after_sent(kivo_rpc_msg_t *msg);

/**
 * @brief Opens a struct; the elements written next are its children until
 * kivo_rpc_msg_write_struct_end().
 * @return 0; -1 when `elm_id` is 0, when an enclosing array holds another
 *         type, or memory is exhausted. The message is unchanged on failure.
 */
KIVO_API int32_t kivo_rpc_msg_write_struct_begin(kivo_rpc_msg_t *msg, uint16_t elm_id);
/** @brief Opens an array, whose children must all be of one type.
 * @return as kivo_rpc_msg_write_struct_begin(). */
KIVO_API int32_t kivo_rpc_msg_write_array_begin(kivo_rpc_msg_t *msg, uint16_t elm_id);
/** @brief Closes the innermost struct and writes its child count.
 * @return 0; -1 when the innermost open object is not a struct. */
KIVO_API int32_t kivo_rpc_msg_write_struct_end(kivo_rpc_msg_t *msg);
/** @brief Closes the innermost array and writes its child count.
 * @return 0; -1 when the innermost open object is not an array. */
KIVO_API int32_t kivo_rpc_msg_write_array_end(kivo_rpc_msg_t *msg);
/**
 * @brief Appends one value element.
 * @param elm_type a type code other than 1 to 4.
 * @param value the value in host order; a string's bytes for
 *        MSG_ELM_TYPE_STRING (they may hold zero bytes).
 * @param value_len 0 for the type's own length (a string's strlen), else
 *        exactly that length.
 * @return 0; -2 when `elm_id` is 0; -1 for a struct or array type, a wrong
 *         length, a type an enclosing array does not hold, a message that
 *         would exceed 4 GiB, or exhausted memory. Unchanged on failure.
 */
KIVO_API int32_t kivo_rpc_msg_write_element_value(kivo_rpc_msg_t *msg, uint16_t elm_id,
                                                  uint8_t elm_type, const void *value,
                                                  uint32_t value_len);

/**
 * @brief Starts reading at the first element.
 * @param it receives a new iterator (it takes a reference to the message).
 * @return 0; -1 for a null message or `it`, or exhausted memory.
 */
KIVO_API int32_t kivo_rpc_msg_read_begin(kivo_rpc_msg_t *msg, kivo_rpc_msg_iter_t **it);
/**
 * @brief Moves to the next element in buffer order (into structs and arrays,
 * end elements included).
 * @return 0 at the next element; a negative value at the end, where the
 *         iterator has been released and `*it` set to null.
 */
KIVO_API int32_t kivo_rpc_msg_read_next(kivo_rpc_msg_iter_t **it);
/**
 * @brief Moves to the next element in buffer order; the iterator is kept.
 * An element that does not fit the message whole ends the walk.
 * @return 0 at the next element, -2 at the end, -1 when already past it.
 */
KIVO_API int32_t kivo_rpc_msg_next_element(kivo_rpc_msg_iter_t *it);
/** @brief The current element's id. @return 0 past the end. */
KIVO_API uint16_t kivo_rpc_msg_element_id(kivo_rpc_msg_iter_t *it);
/** @brief The current element's type code. @return 0 past the end. */
KIVO_API uint8_t kivo_rpc_msg_element_type(kivo_rpc_msg_iter_t *it);
/** @brief The number of direct children of a struct or array element.
 * @return the count; 0 for other types and past the end. */
KIVO_API uint32_t kivo_rpc_msg_element_child_count(kivo_rpc_msg_iter_t *it);
/**
 * @brief Points at the current element's value inside the message (big-endian
 * bytes as on the wire; a string's bytes, followed by their zero byte).
 * @param value_len receives the value's length (may be null).
 * @return 0; -1 past the end, for a struct or array element or one that does
 *         not fit; -2 when `elm_value` is null. Valid while the message is.
 */
KIVO_API int32_t kivo_rpc_msg_element_value_ptr(kivo_rpc_msg_iter_t *it, void **elm_value,
                                                uint32_t *value_len);
/**
 * @brief Copies the current element's value in host order (a string's
 * bytes without the zero byte).
 * @param elm_value_len the buffer's size on entry, the value's length on
 *        return.
 * @return 0; -1 past the end or for a struct or array element; -2 when
 *         `elm_value` is null or the buffer is too small; -3 when
 *         `elm_value_len` is null.
 */
KIVO_API int32_t kivo_rpc_msg_element_value(kivo_rpc_msg_iter_t *it, void *elm_value,
                                            uint32_t *elm_value_len);
/** @brief Releases the iterator and its reference. @return 0 (null ignored). */
KIVO_API int32_t kivo_rpc_msg_read_end(kivo_rpc_msg_iter_t *it);
/**
 * @brief Copies the value of the first element with `elm_id` (any depth).
 * @param value_size the size of `value`.
 * @param value_len receives the copied length (may be null).
 * @return 0; a negative value when no element has the id, it has another
 *         type, or the value does not fit.
 */
KIVO_API int32_t kivo_rpc_msg_read_element(kivo_rpc_msg_t *msg, uint16_t elm_id, uint8_t elm_type,
                                           void *value, uint32_t value_size, uint32_t *value_len);
/**
 * @brief Points at the value of the first element with `elm_id` (any depth),
 * inside the message: valid while the caller holds a reference.
 * @return 0; a negative value when no element has the id or it has another
 *         type.
 */
KIVO_API int32_t kivo_rpc_msg_get_element_ptr(kivo_rpc_msg_t *msg, uint16_t elm_id,
                                              uint8_t elm_type, void **value, uint32_t *value_len);

/**
 * @brief Creates a server endpoint listening on `bind_addr`:`bind_port` (TCP)
 * or the local name `bind_addr` (null port).
 * @param secret TLS parameters for the connection layer, or null.
 * @param timeout wait of one accept step in milliseconds.
 * @param max_conn most incoming connections held at once.
 * @param cb callbacks; `on_peer_connecting` is needed to accept peers.
 * @param rpc_h receives the endpoint (destroy with kivo_rpc_destroy()).
 * @return 0, or a negative value (null `rpc_h`, listen failure, memory).
 */
KIVO_API int32_t kivo_rpc_server_create(const void *secret, const char *bind_addr,
                                        const char *bind_port, uint32_t timeout, uint32_t max_conn,
                                        const KIVO_RPC_CALLBACK *cb, void *context,
                                        kivo_handle_t *rpc_h);
/**
 * @brief Creates a client endpoint for `peer_addr`:`peer_port` (TCP, lists
 * allowed) or the local name `peer_addr`; its loop connects and reconnects.
 * @param rpc_h receives the endpoint (destroy with kivo_rpc_destroy()).
 * @return 0, or a negative value (null `rpc_h`, bad address, memory).
 */
KIVO_API int32_t kivo_rpc_client_create(const void *secret, const char *bind_addr,
                                        const char *bind_port, const char *peer_addr,
                                        const char *peer_port, uint32_t timeout,
                                        const KIVO_RPC_CALLBACK *cb, void *context,
                                        kivo_handle_t *rpc_h);
/**
 * @brief Destroys an endpoint: stops its loop thread, closes its connection
 * (a server: its listening connection; its incoming endpoints stay the
 * application's). No callback of the endpoint runs during or after it. May
 * be called from the endpoint's own callbacks. Also reached through
 * kivo_close_handle().
 * @return true (false for a null handle or another kind of handle).
 */
KIVO_API bool kivo_rpc_destroy(kivo_handle_t rpc);
/**
 * @brief One loop turn on the caller's thread: a server runs one accept
 * step; a client connects or reads and dispatches for up to 500 ms.
 * @return 0, or a negative value for a bad handle.
 */
KIVO_API int32_t kivo_rpc_loop(kivo_handle_t rpc);
/** @brief Starts the endpoint's loop thread ("rpc_conn_proc"; a server:
 * "conn_server_loop_proc"). Called from `on_connect` of an incoming
 * endpoint, a thread that cannot start drops that peer: its connection is
 * closed and `on_disconnect` reports it once `on_connect` returns.
 * @return 0, or a negative value when one runs already or it cannot start. */
KIVO_API int32_t kivo_rpc_loop_start(kivo_handle_t rpc);
/** @brief Stops and joins the loop thread. @return 0, or a negative value
 * when none runs. */
KIVO_API int32_t kivo_rpc_loop_stop(kivo_handle_t rpc);
/**
 * @brief Sends a request on a client or incoming endpoint.
 * @param request the data, or null for none (the caller keeps its reference).
 * @param response null for fire-and-forget; else receives the reply's
 *        message when it carries data (the caller releases it), or null.
 * @param timeout_ms how long to wait for the reply.
 * @return without `response`, 0 once the frame is written, or queued
 *         behind another thread's write in progress, which sends it next;
 *         with it, the reply's code; a negative value when not connected,
 *         the frame cannot be written, the same (seq_no, msg_id) is pending
 *         already, the connection is lost before the reply (at once), or no
 *         reply came in time (the connection the request went out on is
 *         then disconnected, never a newer one).
 *         Thread-safe: frames of several threads never interleave.
 */
KIVO_API int32_t kivo_rpc_msg_send(kivo_handle_t rpc, uint32_t seq_no, uint32_t msg_id,
                                   kivo_rpc_msg_t *request, kivo_rpc_msg_t **response,
                                   uint32_t timeout_ms);
/**
 * @brief Sends a request holding one element, as kivo_rpc_msg_send().
 * @return the send's result; a negative value, with nothing sent, when the
 *         element cannot be written.
 */
KIVO_API int32_t kivo_rpc_msg_send_single(kivo_handle_t rpc, uint32_t seq_no, uint32_t msg_id,
                                          uint16_t elm_id, uint8_t elm_type, const void *value,
                                          uint32_t value_len, kivo_rpc_msg_t **response,
                                          uint32_t timeout_ms);
/** @brief A server: whether it listens; others: the connection's state.
 * @return true when connected (listening). */
KIVO_API bool kivo_rpc_is_connected(kivo_handle_t rpc);
/** @brief The endpoint's name ("ADDR:PORT" for a server, the connection's
 * name otherwise). @return text owned by the endpoint, or null. */
KIVO_API const char *kivo_rpc_get_name(kivo_handle_t rpc);
/** @brief The own end's name. @return text owned by the endpoint, or null. */
KIVO_API const char *kivo_rpc_get_bind_name(kivo_handle_t rpc);
/** @brief The peer's name. @return text owned by the endpoint; null for a
 * server. */
KIVO_API const char *kivo_rpc_get_peer_name(kivo_handle_t rpc);
/** @brief The stored maximum connection count (100 at creation).
 * @return the count, 0 for a bad handle. */
KIVO_API uint32_t kivo_rpc_get_max_conn_count(kivo_handle_t rpc);
/** @brief Stores a maximum connection count (it limits nothing).
 * @return 0; -1 for 0 or a bad handle. */
KIVO_API int32_t kivo_rpc_set_max_conn_count(kivo_handle_t rpc, uint32_t n);

/**
 * @brief Starts sending a file to the peer of a client or incoming endpoint
 * on a thread of its own ("kivo_rpc_file_send_proc"), in blocks: up to
 * four blocks travel at once (the receiver takes them in order), and every
 * block's reply is checked, oldest first; the receiver compares the MD5
 * digest at the end. Sequence numbers come from a counter of the endpoint, so several
 * transfers may run on one endpoint at once.
 * @param rpc the endpoint; it must outlive the transfer.
 * @param src_file_path_name the file to send, smaller than 4 GiB.
 * @param dst_file_name the name the receiver is told (not empty).
 * @param start_pos where to resume: bytes the receiver already holds (0
 *        for a new transfer); it must be below the file's size.
 * @param timeout_ms how long each request waits for its reply.
 * @param progress called as described at kivo_rpc_file_send_progress_t;
 *        may be null.
 * @return the transfer, owned by the caller (release it with
 *         kivo_rpc_file_send_end()); null for a null or empty name, a
 *         source that cannot be read or is 4 GiB or more, `start_pos` not
 *         below the size, or when the thread cannot start.
 */
KIVO_API kivo_rpc_file_send_t *kivo_rpc_file_send_begin(
    kivo_handle_t rpc, const char *src_file_path_name, const char *dst_file_name,
    uint32_t start_pos, uint32_t timeout_ms, kivo_rpc_file_send_progress_t progress, void *user);
/**
 * @brief Ends a transfer: stops and joins its thread (a transfer still
 * running stops after the request in flight), closes the source and frees
 * the record. From the transfer's own progress callback the record is freed
 * when the callback returns. Null is ignored.
 */
KIVO_API void kivo_rpc_file_send_end(kivo_rpc_file_send_t *file_h);
/** @brief The destination name of a transfer. @return text owned by the
 * transfer, or null for a null transfer. */
KIVO_API const char *kivo_rpc_file_send_dst_file_name_get(kivo_rpc_file_send_t *file_h);
/**
 * @brief Sets the callbacks with which an endpoint receives files. On a
 * server, set them before peers connect: each incoming endpoint takes a copy
 * when it is made. The callbacks run on the receiving endpoint's loop
 * thread, without any lock of the library held. The library opens the path
 * that `on_file_recv_begin` returns without following a link in its last
 * component, and refuses a name that is empty or holds a zero byte, and an
 * MD5 text that is not 32 lower-case hexadecimal digits. It answers a begin
 * with blocks of #KIVO_RPC_FILE_MAX_BLOCK_SIZE (fewer round trips), and with
 * the start position it holds: a file shorter than the asked start is
 * resumed from its end. A block that would pass the announced file size
 * is refused with a negative code. A block that cannot be written (a full
 * disk) ends its transfer: the reply carries a negative code and the file
 * is closed. A second transfer to a path being received is refused, unless
 * the first has seen no request for 30 s (its sender gave up): then the new
 * one replaces it; such an idle transfer is dropped, its file closed, in
 * any case. Thread-safe.
 * @param on_file_recv_begin needed to accept transfers; null refuses them.
 * @param on_file_recv_progress may be null.
 * @param on_file_recv_end may be null.
 * @param context passed to the three callbacks.
 * @return `rpc`; null for a bad handle.
 */
KIVO_API kivo_handle_t
kivo_rpc_file_recv_callback_set(kivo_handle_t rpc, kivo_rpc_on_file_recv_begin_t on_file_recv_begin,
                                kivo_rpc_on_file_recv_progress_t on_file_recv_progress,
                                kivo_rpc_on_file_recv_end_t on_file_recv_end, void *context);

KIVO_END_DECLS

#endif /* KIVO_RPC_H_ */
