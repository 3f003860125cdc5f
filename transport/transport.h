// Byte transport: the receive ring, the reader thread and the frame writer.
#pragma once

#include <cstdint>

// Creates hRxMutex and empties the ring; 0 when the lock cannot be created.
int RxBufInit(void);
// Closes hRxMutex and returns the ring to its unloaded state.
void RxBufRelease(void);
// 1 when stored, 0 when the ring is full (or has no lock).
int RxBufPut(uint8_t byte);
// 1 and the oldest byte, 0 when empty (out left as it was).
int RxBufGet(uint8_t* byte);
// As RxBufGet, for the link protocol.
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

// Writes the block to the port; 1 only when every byte went out.
int WriteComm(const uint8_t* data, int32_t length);
