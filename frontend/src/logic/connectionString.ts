// Connection strings as the user copies them from other tools: building one from the form's
// fields and reading one back into host, port, user, database and password. A password never
// survives into the sanitized text that is stored or copied.
import type { Engine } from "./engines";

export interface ConnectionTarget {
  host: string;
  port: number;
  username: string;
  database: string;
}

export type ConnectionStringForm = "mysql-tcp" | "oceanbase-jdbc" | "postgres";

export type ParseResult =
  | {
      ok: true;
      target: ConnectionTarget;
      sanitized: string;
      password?: string;
      // The secret parameters left out of the sanitized text, by their decoded names.
      removed: string[];
    }
  | { ok: false; error: string };

class ParseFailure extends Error {}

const fail = (message: string): never => {
  throw new ParseFailure(message);
};

export function connectionStringForm(engine: Engine, mode: string): ConnectionStringForm {
  if (engine !== "OceanBase") return "postgres";
  return mode.toLowerCase().includes("oracle") ? "oceanbase-jdbc" : "mysql-tcp";
}

const EXACT_SECRETS = new Set(["pwd", "passwd", "token", "accesstoken", "refreshtoken", "clientsecret"]);

export function isSecretName(name: string): boolean {
  const flat = name.toLowerCase().replace(/[_.-]/g, "");
  return flat.endsWith("password") || flat.endsWith("passphrase") || EXACT_SECRETS.has(flat);
}

const bracketed = (host: string) => (host.includes(":") && !host.startsWith("[") ? "[" + host + "]" : host);

function keywordValue(text: string): string {
  if (text !== "" && !/[\s'\\]/.test(text)) return text;
  return "'" + text.replace(/['\\]/g, (c) => "\\" + c) + "'";
}

export function buildConnectionString(engine: Engine, mode: string, target: ConnectionTarget): string {
  const { host, port, username, database } = target;
  switch (connectionStringForm(engine, mode)) {
    case "mysql-tcp":
      return username + "@tcp(" + bracketed(host) + ":" + port + ")/" + encodeURIComponent(database);
    case "oceanbase-jdbc":
      return (
        "jdbc:oceanbase://" +
        bracketed(host).replaceAll("%", "%25") +
        ":" +
        port +
        "/" +
        encodeURIComponent(database) +
        "?user=" +
        encodeURIComponent(username)
      );
    case "postgres":
      return (
        "host=" +
        keywordValue(host) +
        " port=" +
        port +
        " user=" +
        keywordValue(username) +
        " dbname=" +
        keywordValue(database)
      );
  }
}

function checkHost(text: string): string {
  const host = text.startsWith("[") && text.endsWith("]") ? text.slice(1, -1) : text;
  if (host === "") fail("请输入主机地址。");
  if (host.includes(":")) {
    const parts = host.split("%");
    const [address = "", zone] = parts;
    let valid = parts.length <= 2 && /^[0-9A-Fa-f:.]+$/.test(address);
    if (valid && zone !== undefined) valid = /^[A-Za-z0-9_.-]+$/.test(zone);
    if (valid) {
      try {
        new URL("http://[" + address + "]/");
      } catch {
        valid = false;
      }
    }
    if (!valid) fail("IPv6 地址无效。");
    return host;
  }
  // eslint-disable-next-line no-control-regex
  if (/[\s\u0000-\u001f\u007f/\\?#@[\](),=%;]/.test(host)) fail("主机地址无效，且每条连接仅支持一个主机。");
  return host;
}

function checkPort(text: string, fallback: number): number {
  if (text === "") return fallback;
  const port = /^[0-9]+$/.test(text) ? Number(text) : 0;
  if (port < 1 || port > 65535) fail("端口必须是 1 至 65535 的整数。");
  return port;
}

function decode(text: string, plusAsBlank = false): string {
  try {
    return decodeURIComponent(plusAsBlank ? text.replaceAll("+", " ") : text);
  } catch {
    return fail("连接串中的 URL 编码无效。");
  }
}

// Host and port text as written, before any decoding: bracketed IPv6 or a single colon.
function splitHostPort(text: string): { host: string; port: string } {
  if (text.startsWith("[")) {
    const close = text.indexOf("]");
    if (close < 0) fail("IPv6 地址应放在方括号内。");
    const rest = text.slice(close + 1);
    if (rest !== "" && !rest.startsWith(":")) fail("主机和端口格式无效。");
    const inner = text.slice(1, close);
    if (!inner.includes(":")) fail("方括号内应填写 IPv6 地址。");
    return { host: inner, port: rest.slice(1) };
  }
  const parts = text.split(":");
  if (parts.length > 2) fail("IPv6 地址应放在方括号内。");
  return { host: parts[0] ?? "", port: parts[1] ?? "" };
}

interface Param {
  name: string;
  value: string;
  raw: string;
}

function lastParam(params: Param[], ...names: string[]): string | undefined {
  for (let i = params.length - 1; i >= 0; i--) {
    const param = params[i]!;
    if (names.includes(param.name.toLowerCase())) return param.value;
  }
  return undefined;
}

function parseQuery(text: string, plusAsBlank: boolean): Param[] {
  const params: Param[] = [];
  for (const raw of text.split("&")) {
    if (raw === "") continue;
    const eq = raw.indexOf("=");
    if (eq <= 0) fail("查询参数应使用名称=值的格式。");
    params.push({ name: decode(raw.slice(0, eq), plusAsBlank), value: decode(raw.slice(eq + 1), plusAsBlank), raw });
  }
  return params;
}

function withoutSecrets(params: Param[]): { kept: Param[]; removed: string[] } {
  return {
    kept: params.filter((p) => !isSecretName(p.name)),
    removed: params.filter((p) => isSecretName(p.name)).map((p) => p.name),
  };
}

const sanitizedQuery = (kept: Param[]) => (kept.length > 0 ? "?" + kept.map((p) => p.raw).join("&") : "");

// An empty password is no password: the field's one (or the remembered one) stays in use.
const present = (...values: (string | undefined)[]) => values.find((v) => v !== undefined && v !== "");

interface Parsed {
  target: ConnectionTarget;
  sanitized: string;
  password?: string;
  removed: string[];
}

function parseTcp(engine: Engine, text: string): Parsed {
  const parts = [...text.matchAll(/(^|@)tcp\(([^()]*)\)\//g)];
  const part = parts.length === 1 ? parts[0] : undefined;
  if (!part) return fail("OceanBase MySQL 模式请使用 user@tenant@tcp(主机:端口)/数据库。");
  const userPart = text.slice(0, part.index);
  const colon = userPart.indexOf(":");
  const username = colon < 0 ? userPart : userPart.slice(0, colon);
  const userPassword = colon < 0 ? undefined : userPart.slice(colon + 1);
  const inside = part[2]!;
  const after = text.slice(part.index + part[0].length);
  const question = after.indexOf("?");
  const databaseRaw = question < 0 ? after : after.slice(0, question);
  if (databaseRaw.includes("/")) fail("数据库名称中的斜杠需使用 URL 编码。");
  const params = parseQuery(question < 0 ? "" : after.slice(question + 1), engine === "OceanBase");
  const hostPort = splitHostPort(inside);
  const host = checkHost(hostPort.host);
  const port = checkPort(hostPort.port, 3306);
  const { kept, removed } = withoutSecrets(params);
  return {
    target: { host, port, username, database: decode(databaseRaw) },
    sanitized: (username ? username + "@" : "") + "tcp(" + inside + ")/" + databaseRaw + sanitizedQuery(kept),
    password: present(userPassword, lastParam(params, "password", "pwd")),
    removed,
  };
}

const SCHEMES: Record<Engine, string[]> = {
  OceanBase: ["oceanbase"],
  KingbaseES: ["kingbase", "kingbase8"],
  openGauss: ["postgresql", "postgres"],
};

const DEFAULT_URL_PORTS: Record<Engine, number> = { OceanBase: 2881, KingbaseES: 54321, openGauss: 5432 };

function parseUrl(engine: Engine, text: string): Parsed {
  const shape = /^(jdbc:)?([A-Za-z][A-Za-z0-9+.-]*):\/\/([^/?#]*)([^?#]*)(?:\?([^#]*))?$/.exec(text);
  if (!shape) return fail("数据库 URL 格式无效。");
  const [, jdbc = "", scheme = "", authority = "", path = "", query = ""] = shape;
  if (!SCHEMES[engine].includes(scheme.toLowerCase())) fail("连接串协议与当前选择的数据库不匹配。");
  const at = authority.lastIndexOf("@");
  const userInfo = at < 0 ? "" : authority.slice(0, at);
  const hostPortRaw = at < 0 ? authority : authority.slice(at + 1);
  const colon = userInfo.indexOf(":");
  const userRaw = colon < 0 ? userInfo : userInfo.slice(0, colon);
  const userPassword = colon < 0 ? undefined : decode(userInfo.slice(colon + 1));
  const params = parseQuery(query, engine === "OceanBase");
  const overrides = engine !== "OceanBase";
  const hostPort = splitHostPort(hostPortRaw);
  const host = checkHost((overrides ? lastParam(params, "host") : undefined) ?? decode(hostPort.host));
  const port = checkPort(
    (overrides ? lastParam(params, "port") : undefined) ?? decode(hostPort.port),
    DEFAULT_URL_PORTS[engine],
  );
  const username = lastParam(params, "user", "username") ?? decode(userRaw);
  const database = (overrides ? lastParam(params, "dbname") : undefined) ?? decode(path).replace(/^\//, "");
  const { kept, removed } = withoutSecrets(params);
  return {
    target: { host, port, username, database },
    sanitized:
      jdbc + scheme + "://" + (userRaw ? userRaw + "@" : "") + hostPortRaw + path + sanitizedQuery(kept),
    password: present(lastParam(params, "password", "pwd"), userPassword),
    removed,
  };
}

const isBlank = (c: string | undefined) => c !== undefined && /\s/.test(c);

function parseKeywords(engine: Engine, text: string): Parsed {
  const pairs: Param[] = [];
  let i = 0;
  const skipBlanks = () => {
    while (isBlank(text[i])) i++;
  };
  for (;;) {
    skipBlanks();
    if (i >= text.length) break;
    const start = i;
    while (i < text.length && /[A-Za-z0-9_.-]/.test(text[i]!)) i++;
    const name = text.slice(start, i);
    skipBlanks();
    if (name === "" || text[i] !== "=") fail("连接参数应使用名称=值的格式。");
    i++;
    skipBlanks();
    let value = "";
    if (text[i] === "'") {
      i++;
      let closed = false;
      while (i < text.length) {
        const c = text[i++]!;
        if (c === "\\") {
          if (i >= text.length) fail("连接参数中的转义不完整。");
          value += text[i++];
        } else if (c === "'") {
          closed = true;
          break;
        } else value += c;
      }
      if (!closed || (i < text.length && !isBlank(text[i]))) {
        fail("连接参数中的单引号未配对，或参数之间缺少空格。");
      }
    } else {
      while (i < text.length && !isBlank(text[i])) {
        const c = text[i++]!;
        if (c === "\\") {
          if (i >= text.length) fail("连接参数中的转义不完整。");
          value += text[i++];
        } else value += c;
      }
    }
    pairs.push({ name, value, raw: text.slice(start, i) });
  }
  const host = checkHost(lastParam(pairs, "host") ?? "");
  const port = checkPort(lastParam(pairs, "port") ?? "", engine === "KingbaseES" ? 54321 : 5432);
  const { kept, removed } = withoutSecrets(pairs);
  return {
    target: {
      host,
      port,
      username: lastParam(pairs, "user", "username") ?? "",
      database: lastParam(pairs, "dbname", "database") ?? "",
    },
    sanitized: kept.map((p) => p.raw).join(" "),
    password: present(lastParam(pairs, "password", "pwd")),
    removed,
  };
}

export function parseConnectionString(engine: Engine, mode: string, input: string): ParseResult {
  const text = input.trim();
  if (text === "") return { ok: false, error: "请输入连接字符串。" };
  if (text.includes("\u0000")) return { ok: false, error: "连接串包含无效控制字符。" };
  try {
    const form = connectionStringForm(engine, mode);
    let parsed: Parsed;
    if (form === "mysql-tcp") parsed = parseTcp(engine, text);
    else if (form === "oceanbase-jdbc" || /^(jdbc:)?[A-Za-z][A-Za-z0-9+.-]*:\/\//.test(text)) {
      parsed = parseUrl(engine, text);
    } else parsed = parseKeywords(engine, text);
    const result: ParseResult = { ok: true, target: parsed.target, sanitized: parsed.sanitized, removed: parsed.removed };
    if (parsed.password !== undefined) result.password = parsed.password;
    return result;
  } catch (error) {
    return { ok: false, error: error instanceof ParseFailure ? error.message : "无法解析连接字符串。" };
  }
}

// The panel's word on secret parameters the sanitized text left out.
export function removedSecretsNote(names: string[]): string {
  const distinct = [...new Set(names)];
  if (distinct.length === 0) return "";
  return "连接字符串中的敏感参数 " + distinct.join("、") + " 已移除，不会保存；密码请在上方「密码」中单独填写。";
}

// host:port for messages and names, an IPv6 host in square brackets.
export function hostPortText(host: string, port: number): string {
  return bracketed(host) + ":" + port;
}
