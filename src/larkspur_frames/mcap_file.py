"""A chunked, indexed MCAP file whose chunks are made and compressed on other
threads, from the mcap package's own records.

The mcap package's Writer compresses each chunk in the thread that adds the
messages, one chunk after another. Here a chunk is made whole where its
messages are serialised (build_chunk: its Message records, compressed, and
its MessageIndex records), and McapFile only writes the chunks in order and
keeps what the summary lists: schemas, channels, statistics, and the index of
every chunk and metadata record. zstandard and lz4 let go of the interpreter
lock while they compress, so chunks compress side by side.
"""

from __future__ import annotations

import struct
import zlib
from collections.abc import Sequence
from typing import IO, NamedTuple

from mcap.data_stream import RecordBuilder
from mcap.opcode import Opcode
from mcap.records import (
    Channel,
    Chunk,
    ChunkIndex,
    DataEnd,
    Footer,
    Header,
    Message,
    MessageIndex,
    Metadata,
    MetadataIndex,
    Schema,
    Statistics,
    SummaryOffset,
)

MAGIC = b"\x89MCAP0\r\n"


def finished(builder: RecordBuilder) -> bytes:
    """The records put into `builder`, which starts anew."""
    data: bytes = builder.end()  # type: ignore[no-untyped-call]
    return data


class OutgoingMessage(NamedTuple):
    channel_id: int
    log_time: int  # also its publish time
    data: bytes
    sequence: int


class BuiltChunk(NamedTuple):
    """A chunk ready to write: its Chunk record, then its MessageIndex
    records, with each channel's index offset within them."""

    record: bytes
    message_indexes: bytes
    index_offsets: dict[int, int]
    start_time: int
    end_time: int
    counts: dict[int, int]  # messages per channel
    compression: str
    compressed_size: int
    uncompressed_size: int


def compressed(data: bytes, compression: str) -> bytes:
    if compression == "zstd":
        import zstandard

        return zstandard.ZstdCompressor().compress(data)
    if compression == "lz4":
        import lz4.frame  # type: ignore[import-untyped]

        result: bytes = lz4.frame.compress(data)
        return result
    return data


def build_chunk(messages: Sequence[OutgoingMessage], compression: str) -> BuiltChunk:
    """One chunk of `messages` (at least one), compressed ("zstd", "lz4" or
    "" for none), with its message indexes."""
    content = RecordBuilder()
    indexes: dict[int, list[tuple[int, int]]] = {}
    for message in messages:
        indexes.setdefault(message.channel_id, []).append((message.log_time, content.count))
        Message(message.channel_id, message.log_time, message.data, message.log_time, message.sequence).write(content)
    raw = finished(content)
    data = compressed(raw, compression)
    start_time = min(message.log_time for message in messages)
    end_time = max(message.log_time for message in messages)
    record = RecordBuilder()
    Chunk(compression, data, end_time, start_time, zlib.crc32(raw), len(raw)).write(record)
    index_records = RecordBuilder()
    offsets = {}
    for channel_id, entries in indexes.items():
        offsets[channel_id] = index_records.count
        MessageIndex(channel_id, entries).write(index_records)
    return BuiltChunk(
        finished(record),
        finished(index_records),
        offsets,
        start_time,
        end_time,
        {channel_id: len(entries) for channel_id, entries in indexes.items()},
        compression,
        len(data),
        len(raw),
    )


class McapFile:
    """An MCAP file being written to `stream`: the header, schemas and
    channels at once, then chunks as they come, then metadata and the summary."""

    def __init__(self, stream: IO[bytes], profile: str, library: str) -> None:
        self.stream = stream
        self.schemas: list[Schema] = []
        self.channels: list[Channel] = []
        self.chunk_indexes: list[ChunkIndex] = []
        self.metadata_indexes: list[MetadataIndex] = []
        self.counts: dict[int, int] = {}
        self.start_time = 0
        self.end_time = 0
        stream.write(MAGIC)
        self.write(Header(profile, library))

    def write(self, *records: Header | Schema | Channel | Metadata | DataEnd) -> int:
        """Writes the records; returns where the first starts."""
        offset = self.stream.tell()
        builder = RecordBuilder()
        for record in records:
            record.write(builder)
        self.stream.write(finished(builder))
        return offset

    def add_schema(self, name: str, encoding: str, data: bytes) -> int:
        schema = Schema(len(self.schemas) + 1, data, encoding, name)
        self.schemas.append(schema)
        self.write(schema)
        return schema.id

    def add_channel(self, topic: str, message_encoding: str, schema_id: int, metadata: dict[str, str]) -> int:
        channel = Channel(len(self.channels) + 1, topic, message_encoding, metadata, schema_id)
        self.channels.append(channel)
        self.counts[channel.id] = 0
        self.write(channel)
        return channel.id

    def add_chunk(self, chunk: BuiltChunk) -> None:
        start = self.stream.tell()
        self.stream.write(chunk.record)
        indexes = self.stream.tell()
        self.stream.write(chunk.message_indexes)
        self.chunk_indexes.append(
            ChunkIndex(
                chunk_length=len(chunk.record),
                chunk_start_offset=start,
                compression=chunk.compression,
                compressed_size=chunk.compressed_size,
                message_end_time=chunk.end_time,
                message_index_length=len(chunk.message_indexes),
                message_index_offsets={channel: indexes + at for channel, at in chunk.index_offsets.items()},
                message_start_time=chunk.start_time,
                uncompressed_size=chunk.uncompressed_size,
            )
        )
        first = len(self.chunk_indexes) == 1
        self.start_time = chunk.start_time if first else min(self.start_time, chunk.start_time)
        self.end_time = max(self.end_time, chunk.end_time)
        for channel, count in chunk.counts.items():
            self.counts[channel] += count

    def add_metadata(self, name: str, values: dict[str, str]) -> None:
        offset = self.write(Metadata(name, values))
        self.metadata_indexes.append(MetadataIndex(offset, self.stream.tell() - offset, name))

    def finish(self) -> None:
        """Writes the end of the data, the summary and the footer."""
        self.write(DataEnd(0))
        summary_start = self.stream.tell()
        summary = RecordBuilder()
        offsets = []
        statistics = Statistics(
            attachment_count=0,
            channel_count=len(self.channels),
            channel_message_counts=self.counts,
            chunk_count=len(self.chunk_indexes),
            message_count=sum(self.counts.values()),
            message_end_time=self.end_time,
            message_start_time=self.start_time,
            metadata_count=len(self.metadata_indexes),
            schema_count=len(self.schemas),
        )
        groups: list[tuple[Opcode, Sequence[Schema | Channel | Statistics | ChunkIndex | MetadataIndex]]] = [
            (Opcode.SCHEMA, self.schemas),
            (Opcode.CHANNEL, self.channels),
            (Opcode.STATISTICS, [statistics]),
            (Opcode.CHUNK_INDEX, self.chunk_indexes),
            (Opcode.METADATA_INDEX, self.metadata_indexes),
        ]
        for opcode, records in groups:
            if not records:
                continue
            group_start = summary.count
            for record in records:
                record.write(summary)
            offsets.append(SummaryOffset(opcode, summary_start + group_start, summary.count - group_start))
        summary_offset_start = summary_start + summary.count
        for offset in offsets:
            offset.write(summary)
        data = finished(summary)
        # The footer's CRC covers the summary and the footer's own fields before it.
        crc = zlib.crc32(data)
        crc = zlib.crc32(struct.pack("<BQQQ", Opcode.FOOTER, 20, summary_start, summary_offset_start), crc)
        self.stream.write(data)
        footer = RecordBuilder()
        Footer(summary_start, summary_offset_start, crc).write(footer)
        self.stream.write(finished(footer))
        self.stream.write(MAGIC)
