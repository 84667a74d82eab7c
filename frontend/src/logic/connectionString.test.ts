import { describe, expect, it } from "vitest";
import {
  buildConnectionString,
  hostPortText,
  isSecretName,
  parseConnectionString,
  removedSecretsNote,
  type ConnectionTarget,
} from "./connectionString";
import type { Engine } from "./engines";

const MYSQL = "MySQL 兼容";
const ORACLE = "Oracle 兼容";
const target = (host: string, port: number, username: string, database: string): ConnectionTarget => ({
  host,
  port,
  username,
  database,
});

describe("building connection strings", () => {
  it.each<[Engine, string, ConnectionTarget, string]>([
    ["OceanBase", MYSQL, target("10.0.0.1", 2881, "root@sys", "app"), "root@sys@tcp(10.0.0.1:2881)/app"],
    ["OceanBase", MYSQL, target("::1", 2881, "u", "a/b"), "u@tcp([::1]:2881)/a%2Fb"],
    ["OceanBase", ORACLE, target("fe80::1%eth0", 2881, "a b", "d"), "jdbc:oceanbase://[fe80::1%25eth0]:2881/d?user=a%20b"],
    ["openGauss", "", target("db", 5432, "a b", ""), "host=db port=5432 user='a b' dbname=''"],
    ["KingbaseES", "", target("h", 54321, "o'k\\", "app"), "host=h port=54321 user='o\\'k\\\\' dbname=app"],
  ])("%s %s builds %s", (engine, mode, fields, text) => {
    expect(buildConnectionString(engine, mode, fields)).toBe(text);
  });

  it.each<[Engine, string, ConnectionTarget]>([
    ["OceanBase", MYSQL, target("10.0.0.1", 2881, "root@sys", "app")],
    ["OceanBase", MYSQL, target("fe80::1%eth0", 2881, "u", "数据 库")],
    ["OceanBase", ORACLE, target("fe80::1%eth0", 2882, "SYS@t", "a/b")],
    ["openGauss", "", target("::1", 5433, "a b", "it's")],
    ["KingbaseES", "", target("h", 54321, "u\\x", "")],
  ])("reads back what it builds for %s %s", (engine, mode, fields) => {
    const parsed = parseConnectionString(engine, mode, buildConnectionString(engine, mode, fields));
    expect(parsed).toMatchObject({ ok: true, target: fields });
  });
});

describe("parsing connection strings", () => {
  // engine, mode, text, then the target, the sanitized text and the password
  it.each<[Engine, string, string, ConnectionTarget, string, string | undefined]>([
    [
      "OceanBase",
      MYSQL,
      "root@sys:se:cret@tcp([::1])/app",
      target("::1", 3306, "root@sys", "app"),
      "root@sys@tcp([::1])/app",
      "se:cret",
    ],
    [
      "OceanBase",
      MYSQL,
      "tcp(h:2881)/a%20b?charset=utf8mb4&password=p+w&timeout=5s",
      target("h", 2881, "", "a b"),
      "tcp(h:2881)/a%20b?charset=utf8mb4&timeout=5s",
      "p w",
    ],
    [
      "OceanBase",
      MYSQL,
      "u@tcp(h)/d?pwd=one&&pass%77ord=two&x=1",
      target("h", 3306, "u", "d"),
      "u@tcp(h)/d?x=1",
      "two",
    ],
    [
      "OceanBase",
      ORACLE,
      "jdbc:oceanbase://h:2883/db?user=SYS%40t+x&token=abc",
      target("h", 2883, "SYS@t x", "db"),
      "jdbc:oceanbase://h:2883/db?user=SYS%40t+x",
      undefined,
    ],
    [
      "openGauss",
      "",
      "postgresql://u:p1@h/app?password=p2&sslmode=require",
      target("h", 5432, "u", "app"),
      "postgresql://u@h/app?sslmode=require",
      "p2",
    ],
    [
      "openGauss",
      "",
      "postgres://u:p%40ss@[fe80::1%25eth0]:6000/a%2Bb",
      target("fe80::1%eth0", 6000, "u", "a+b"),
      "postgres://u@[fe80::1%25eth0]:6000/a%2Bb",
      "p@ss",
    ],
    [
      "KingbaseES",
      "",
      "jdbc:kingbase8://ignored:1/x?host=real&port=5&dbname=d&user=a+b&username=last",
      target("real", 5, "last", "d"),
      "jdbc:kingbase8://ignored:1/x?host=real&port=5&dbname=d&user=a+b&username=last",
      undefined,
    ],
    ["KingbaseES", "", "kingbase8://h/db", target("h", 54321, "", "db"), "kingbase8://h/db", undefined],
    [
      "openGauss",
      "",
      "host=db port=5433 user='a b' password='x y' dbname=app",
      target("db", 5433, "a b", "app"),
      "host=db port=5433 user='a b' dbname=app",
      "x y",
    ],
    [
      "KingbaseES",
      "",
      "  host = [::1]  user=u\\ v PWD=a pwd=b client_secret=s dbname=d host=h2  ",
      target("h2", 54321, "u v", "d"),
      "host = [::1] user=u\\ v dbname=d host=h2",
      "b",
    ],
    ["openGauss", "", "host=h database=x", target("h", 5432, "", "x"), "host=h database=x", undefined],
  ])("%s %s reads %s", (engine, mode, text, fields, sanitized, password) => {
    const parsed = parseConnectionString(engine, mode, text);
    expect(parsed).toMatchObject({ ok: true, target: fields, sanitized });
    expect(parsed.ok && parsed.password).toBe(password === undefined ? undefined : password);
  });

  it.each<[Engine, string, string, string]>([
    ["openGauss", "", "   ", "请输入连接字符串。"],
    ["openGauss", "", "host=h\u0000", "连接串包含无效控制字符。"],
    ["OceanBase", MYSQL, "u@tcp(a:1)/x@tcp(b:2)/y", "OceanBase MySQL 模式请使用 user@tenant@tcp(主机:端口)/数据库。"],
    ["OceanBase", MYSQL, "u@tcp(a:1)tcp(b:2)/y", "OceanBase MySQL 模式请使用 user@tenant@tcp(主机:端口)/数据库。"],
    ["OceanBase", MYSQL, "oceanbase://u@h/d", "OceanBase MySQL 模式请使用 user@tenant@tcp(主机:端口)/数据库。"],
    ["OceanBase", MYSQL, "u@tcp(h:1)/a/b", "数据库名称中的斜杠需使用 URL 编码。"],
    ["OceanBase", MYSQL, "u@tcp(h:1)/d?x", "查询参数应使用名称=值的格式。"],
    ["OceanBase", MYSQL, "u@tcp(h:1)/d?=x", "查询参数应使用名称=值的格式。"],
    ["OceanBase", MYSQL, "u@tcp(h:1)/d%zz", "连接串中的 URL 编码无效。"],
    ["OceanBase", MYSQL, "u@tcp(a,b:1)/d", "主机地址无效，且每条连接仅支持一个主机。"],
    ["OceanBase", MYSQL, "u@tcp(h:0)/d", "端口必须是 1 至 65535 的整数。"],
    ["OceanBase", MYSQL, "u@tcp(h:70000)/d", "端口必须是 1 至 65535 的整数。"],
    ["OceanBase", MYSQL, "u@tcp(h:+1)/d", "端口必须是 1 至 65535 的整数。"],
    ["OceanBase", MYSQL, "u@tcp(::1:2881)/d", "IPv6 地址应放在方括号内。"],
    ["OceanBase", MYSQL, "u@tcp([::1:2881)/d", "IPv6 地址应放在方括号内。"],
    ["OceanBase", MYSQL, "u@tcp([::1]x)/d", "主机和端口格式无效。"],
    ["OceanBase", MYSQL, "u@tcp([host]:1)/d", "方括号内应填写 IPv6 地址。"],
    ["OceanBase", MYSQL, "u@tcp([::g]:1)/d", "IPv6 地址无效。"],
    ["OceanBase", MYSQL, "u@tcp([fe80::1%a%b]:1)/d", "IPv6 地址无效。"],
    ["OceanBase", MYSQL, "u@tcp([fe80::1%e/0]:1)/d", "IPv6 地址无效。"],
    ["OceanBase", MYSQL, "u@tcp([1:2:3]:1)/d", "IPv6 地址无效。"],
    ["OceanBase", MYSQL, "u@tcp()/d", "请输入主机地址。"],
    ["OceanBase", ORACLE, "jdbc:oceanbase://h/d#frag", "数据库 URL 格式无效。"],
    ["OceanBase", ORACLE, "u@tcp(h)/d", "数据库 URL 格式无效。"],
    ["OceanBase", ORACLE, "jdbc:mysql://h/d", "连接串协议与当前选择的数据库不匹配。"],
    ["openGauss", "", "kingbase8://h/db", "连接串协议与当前选择的数据库不匹配。"],
    ["KingbaseES", "", "postgresql://h/db", "连接串协议与当前选择的数据库不匹配。"],
    ["openGauss", "", "postgresql://u@/db", "请输入主机地址。"],
    ["openGauss", "", "postgresql://h1,h2/db", "主机地址无效，且每条连接仅支持一个主机。"],
    ["openGauss", "", "postgresql://u:%E0%A4%A@h/db", "连接串中的 URL 编码无效。"],
    ["openGauss", "", "host=h user", "连接参数应使用名称=值的格式。"],
    ["openGauss", "", "pass%77ord=x host=h", "连接参数应使用名称=值的格式。"],
    ["openGauss", "", "host=h user='a'dbname=x", "连接参数中的单引号未配对，或参数之间缺少空格。"],
    ["openGauss", "", "host=h user='a", "连接参数中的单引号未配对，或参数之间缺少空格。"],
    ["openGauss", "", "host=h user=a\\", "连接参数中的转义不完整。"],
    ["openGauss", "", "host=h user='a\\", "连接参数中的转义不完整。"],
    ["openGauss", "", "user=u", "请输入主机地址。"],
    ["KingbaseES", "", "host=h port=x", "端口必须是 1 至 65535 的整数。"],
  ])("%s %s refuses %j", (engine, mode, text, error) => {
    expect(parseConnectionString(engine, mode, text)).toEqual({ ok: false, error });
  });

  it("takes '+' as a blank in OceanBase query values only", () => {
    const ob = parseConnectionString("OceanBase", ORACLE, "jdbc:oceanbase://h/d?user=a+b");
    const og = parseConnectionString("openGauss", "", "postgresql://h/d?user=a+b");
    const path = parseConnectionString("OceanBase", ORACLE, "jdbc:oceanbase://h/a+b");
    expect(ob.ok && ob.target.username).toBe("a b");
    expect(og.ok && og.target.username).toBe("a+b");
    expect(path.ok && path.target.database).toBe("a+b");
  });

  it("names every secret parameter it removed, by its decoded name", () => {
    const parsed = parseConnectionString(
      "openGauss",
      "",
      "postgresql://h/d?passwd=a&pass%77ord=b&Access-Token=c&sslkey_passphrase=d&sslmode=require",
    );
    expect(parsed).toMatchObject({
      ok: true,
      sanitized: "postgresql://h/d?sslmode=require",
      password: "b",
      removed: ["passwd", "password", "Access-Token", "sslkey_passphrase"],
    });
    expect(removedSecretsNote(["passwd", "token", "passwd"])).toBe(
      "连接字符串中的敏感参数 passwd、token 已移除，不会保存；密码请在上方「密码」中单独填写。",
    );
    expect(removedSecretsNote([])).toBe("");
  });

  it.each([
    ["password", true],
    ["db.Pass_Word", true],
    ["key-passphrase", true],
    ["PWD", true],
    ["refresh_token", true],
    ["client.secret", true],
    ["passwordless", false],
    ["tokens", false],
    ["user", false],
  ])("treats %s as secret: %s", (name, secret) => {
    expect(isSecretName(name)).toBe(secret);
  });

  it("writes IPv6 hosts in brackets beside a port", () => {
    expect(hostPortText("::1", 5432)).toBe("[::1]:5432");
    expect(hostPortText("db", 1)).toBe("db:1");
  });
});
