// The send operations of the connection threads of both sides, as values.
// Each side lists its operations once, as constants of the types below
// (client/client_sends.h, listener/selector_sends.h); an API object hands
// one to its pool with the arguments, the pool finds the thread or selector
// that owns the connection and calls its send for that kind of operation,
// which builds the frame, traces it and writes it. Adding an operation of a
// kind that exists is one constant; a new kind is one type here and one
// send per side.
//
// The kind of an operation (its type) fixes its arguments and how its frame
// is built; the constant carries the names the traces give it and the frame
// type it sends. Constants only: nothing here has state or locks.
#pragma once

struct MirelApiSendOperation {
    const char* routed;    // how the pool's traces name the operation
    const char* name;      // how the thread's or selector's traces name it
    const char* category;  // the trace category of the frame sent
    int type;              // the frame type
    const char* idName;    // the name the trace gives the ID (or value) sent
};

// (ID, class name, data type, data, bytes): requests, and the data of a
// subscription.
struct MirelApiSendRequest : MirelApiSendOperation {};
// (ID, reply, data type, data, bytes, reply code, market reply code, spec):
// the answers to a request.
struct MirelApiSendResponse : MirelApiSendOperation {};
// (ID, status): the status of a transaction or a subscription.
struct MirelApiSendIdStatus : MirelApiSendOperation {};
// (value): a frame of one long, an ID or a status.
struct MirelApiSendValue : MirelApiSendOperation {};
// (ID, class name, data type, data, bytes, chain): one item of an inquiry's
// answer.
struct MirelApiSendInquireData : MirelApiSendOperation {};
// (market, context, status): a gateway context's status.
struct MirelApiSendContextStatus : MirelApiSendOperation {};
// (): what this side sends on the connection is compressed from now on.
struct MirelApiSendCompressionSwitch : MirelApiSendOperation {};
