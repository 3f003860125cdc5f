// Byte transport: the receive ring, the reader thread and the frame writer.
#pragma once

#include <cstdint>

// Creates hRxMutex and empties the ring; 0 when the lock cannot be created.
int RxBufInit(void);
// Closes hRxMutex and returns the ring to its unloaded state.
void RxBufRelease(void);
// 1 when stored, 0 when the ring is full (or has no lock).
int RxBufPut(uint8_t byte);
// Stores the whole block under one lock: 1 when it fit, 0 (nothing stored) when
// the ring has less room than length or no lock.
int RxBufPutBlock(const uint8_t* data, int32_t length);
// Bytes the ring can still take (0 with no lock).
int32_t RxBufRoom(void);
// Empties the ring under one lock, copying the oldest of its bytes (at most
// keepRoom) into keep; the number of bytes it held.
int32_t RxBufDiscard(uint8_t* keep, int32_t keepRoom);
// 1 and the oldest byte, 0 when empty (out left as it was).
int RxBufGet(uint8_t* byte);
// As RxBufGet, for the link protocol: the oldest byte not yet seen. Takes what
// the ring holds in one go and hands it out byte by byte; RxBufFlush and
// RxBufDiscard drop those bytes as well.
int ReadCommByte(uint8_t* byte);
// Discards every byte held.
void RxBufFlush(void);

// The reader thread's routine.
uint32_t CommWatchThread(void* unused);
// Starts the reader paused; 0 when it cannot be started.
int StartReader(void);
// Lets the reader poll the port.
void WakeReader(void);
// Stops the reader polling once its turn under way is done; returns at once.
void PauseReader(void);
// Ends the reader and waits for its end; at once when there is none.
void StopReader(void);
// Tells an awake reader that the full ring has room again; a paused one is left alone.
void ReaderRoomMade(void);
// Asks an awake reader to take in everything waiting at the port; DrainDone
// gives 1 once it has found the port's queue empty after the request (or when
// the request was withdrawn), CancelDrain withdraws it.
void RequestDrain(void);
int DrainDone(void);
void CancelDrain(void);
// The error bits of lost input (driver queue overrun) that the reader has seen
// since the last call, and clears them; 0 when none was lost.
uint32_t TakeRxLoss(void);

// Writes the block to the port; 1 only when every byte went out.
int WriteComm(const uint8_t* data, int32_t length);
