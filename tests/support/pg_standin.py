#!/usr/bin/env python3
"""A PostgreSQL-protocol stand-in in front of the PostgreSQL test server.

Each listening port answers as one server build (openGauss or KingbaseES): the build's
start-up parameters and version text, canned answers for the settings only that engine
has, and a small table of rewrites for catalog columns and functions PostgreSQL lacks.
Everything else passes through unchanged, so rows, types and errors stay PostgreSQL's
own. Facts that PostgreSQL cannot carry at all (the openGauss registry of encrypted
columns) are read from the fixture schema FIXTURE_SCHEMA, which the tests create.

  pg_standin.py --upstream HOST:PORT --listen LABEL=PORT [--listen LABEL=PORT ...]
"""

import argparse
import asyncio
import re
import signal
import struct
import sys

FIXTURE_SCHEMA = "zarn_standin"

OPENGAUSS_SPARSE_BUILD = (
    "(openGauss-lite 7.0.0-RC1 build 10d38387) compiled at 2025-03-21 18:39:45 commit 0 last mr  release"
)

# label -> engine, version text, compatibility mode, start-up parameters
BUILDS = {
    "opengauss": {
        "engine": "openGauss",
        "version": OPENGAUSS_SPARSE_BUILD,
        "mode": "A",
        "parameters": {"server_version": "9.2.4"},
    },
    "opengauss-other": {
        "engine": "openGauss",
        "version": "(openGauss 6.0.0 build aee4abd5) compiled at 2024-09-29 18:36:44 commit 0 last mr  ",
        "mode": "A",
        "parameters": {"server_version": "9.2.4"},
    },
    "kingbase": {
        "engine": "KingbaseES",
        "version": "KingbaseES V008R030C011",
        "mode": "mysql",
        "parameters": {"server_version": "12.1"},
    },
    "kingbase-other": {
        "engine": "KingbaseES",
        "version": "KingbaseES V008R006C008B0014 on x86_64-pc-linux-gnu",
        "mode": "oracle",
        "parameters": {"server_version": "12.1"},
    },
}


def literal(text):
    return "CAST('" + text.replace("'", "''") + "' AS text)"


def rewrites(build):
    """(pattern, replacement) pairs applied in order to every statement text."""
    out = [
        # version(): the build's version text.
        (re.compile(r"(?<![\w.])(?:pg_catalog\.)?version\(\)", re.I), literal(build["version"])),
    ]
    if build["engine"] == "openGauss":
        out += [
            (re.compile(r"^\s*SHOW\s+sql_compatibility\s*;?\s*$", re.I),
             "SELECT " + literal(build["mode"]) + " AS sql_compatibility"),
            # pg_attrdef.adgencol ('s' for a stored generated column) is carried by
            # pg_attribute.attgenerated of the same attribute.
            (re.compile(r"\b(\w+)\.adgencol\b"),
             r"(SELECT g.attgenerated FROM pg_catalog.pg_attribute g "
             r"WHERE g.attrelid = \1.adrelid AND g.attnum = \1.adnum)"),
            # pg_class.parttype ('n' for a table without partitions) is carried by
            # pg_class.relkind and relispartition.
            (re.compile(r"\b(\w+)\.parttype\b"),
             r"(CASE WHEN \1.relkind = 'p' OR \1.relispartition THEN 'p' ELSE 'n' END)"),
            # Row security as the reloption enable_rowsecurity=true is carried by
            # pg_class.relrowsecurity.
            (re.compile(r"COALESCE\((\w+)\.reloptions::text,\s*' '\)"),
             r"(COALESCE(\1.reloptions::text, ' ') || "
             r"CASE WHEN \1.relrowsecurity THEN ',enable_rowsecurity=true' ELSE '' END)"),
            # Row-security policies: pg_rlspolicy is PostgreSQL's pg_policy (same polrelid).
            (re.compile(r"\bpg_catalog\.pg_rlspolicy\b"), "pg_catalog.pg_policy"),
            # The registry of encrypted columns has no PostgreSQL carrier: the fixture's.
            (re.compile(r"\bpg_catalog\.gs_encrypted_columns\b"), FIXTURE_SCHEMA + ".gs_encrypted_columns"),
            (re.compile(r"\b(\w+)\.nspname = 'pg_catalog' AND (\w+)\.relname = 'gs_encrypted_columns'"),
             r"\1.nspname = '" + FIXTURE_SCHEMA + r"' AND \2.relname = 'gs_encrypted_columns'"),
        ]
    else:
        out += [
            (re.compile(r"^\s*SHOW\s+database_mode\s*;?\s*$", re.I),
             "SELECT " + literal(build["mode"]) + " AS database_mode"),
        ]
    return out


def rewrite(sql, table):
    for pattern, replacement in table:
        sql = pattern.sub(replacement, sql)
    return sql


def cstring(body, at):
    end = body.index(b"\0", at)
    return body[at:end], end + 1


def rewrite_frontend(kind, body, table):
    """A client message with its statement text rewritten (Query and Parse)."""
    if kind == b"Q":
        sql, _ = cstring(body, 0)
        return rewrite(sql.decode("utf-8", "surrogateescape"), table).encode("utf-8", "surrogateescape") + b"\0"
    if kind == b"P":
        name, at = cstring(body, 0)
        sql, at = cstring(body, at)
        new = rewrite(sql.decode("utf-8", "surrogateescape"), table).encode("utf-8", "surrogateescape")
        return name + b"\0" + new + b"\0" + body[at:]
    return body


def message(kind, body):
    return kind + struct.pack("!I", len(body) + 4) + body


async def read_message(reader):
    head = await reader.readexactly(5)
    (length,) = struct.unpack("!I", head[1:])
    if length < 4:
        raise ValueError("bad message length")
    return head[:1], await reader.readexactly(length - 4)


async def client_to_server(reader, writer, table):
    while True:
        kind, body = await read_message(reader)
        writer.write(message(kind, rewrite_frontend(kind, body, table)))
        await writer.drain()
        if kind == b"X":
            return


async def server_to_client(reader, writer, build):
    params = build["parameters"]
    while True:
        kind, body = await read_message(reader)
        if kind == b"S":
            name, at = cstring(body, 0)
            key = name.decode()
            if key in params:
                body = name + b"\0" + params[key].encode() + b"\0"
        writer.write(message(kind, body))
        await writer.drain()


async def pipe_raw(reader, writer):
    while True:
        data = await reader.read(65536)
        if not data:
            return
        writer.write(data)
        await writer.drain()


SSL_REQUEST = 80877103
GSS_REQUEST = 80877104
CANCEL_REQUEST = 80877102


async def serve(client_reader, client_writer, label, upstream):
    build = BUILDS[label]
    server_writer = None
    try:
        while True:
            head = await client_reader.readexactly(8)
            length, code = struct.unpack("!II", head)
            if length < 8 or length > 10000:
                return
            rest = await client_reader.readexactly(length - 8)
            if code in (SSL_REQUEST, GSS_REQUEST):
                client_writer.write(b"N")
                await client_writer.drain()
                continue
            break
        server_reader, server_writer = await asyncio.open_connection(*upstream)
        server_writer.write(head + rest)
        await server_writer.drain()
        if code == CANCEL_REQUEST:
            await server_reader.read()
            return
        table = rewrites(build)
        tasks = [
            asyncio.ensure_future(client_to_server(client_reader, server_writer, table)),
            asyncio.ensure_future(server_to_client(server_reader, client_writer, build)),
        ]
        done, pending = await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        for t in pending:
            t.cancel()
        for t in done:
            t.exception()
    except (asyncio.IncompleteReadError, ConnectionError, ValueError, OSError):
        pass
    finally:
        for w in (client_writer, server_writer):
            if w is not None:
                w.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--listen", action="append", default=[])
    args = parser.parse_args()
    host, port = args.upstream.rsplit(":", 1)
    upstream = (host, int(port))
    servers = []
    for item in args.listen:
        label, listen_port = item.split("=", 1)
        if label not in BUILDS:
            sys.exit("pg_standin: unknown build " + label)
        servers.append(await asyncio.start_server(
            lambda r, w, label=label: serve(r, w, label, upstream), "127.0.0.1", int(listen_port)))
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    for s in servers:
        s.close()


if __name__ == "__main__":
    asyncio.run(main())
