import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiError, apiRequest } from "./request";

afterEach(() => vi.unstubAllGlobals());

function stubFetch(response: () => Response) {
  const fn = vi.fn<(url: string, init: RequestInit) => Promise<Response>>(async () => response());
  vi.stubGlobal("fetch", fn);
  return fn;
}

describe("apiRequest", () => {
  it.each([
    ["no body", undefined, undefined],
    ["JSON", { a: 1 }, "application/json"],
    ["blob", new Blob(["x"]), "application/octet-stream"],
    ["form data", new FormData(), undefined],
  ])("sends %s with the right content type", async (_name, body, type) => {
    const fn = stubFetch(() => new Response("{}", { status: 200 }));
    await apiRequest("/x", { method: "POST", body });
    const [url, init] = fn.mock.calls[0]!;
    expect(url).toBe("/api/v1/x");
    expect(init.credentials).toBe("same-origin");
    expect(init.cache).toBe("no-store");
    expect((init.headers as Record<string, string> | undefined)?.["Content-Type"]).toBe(type);
    if (body && !(body instanceof Blob) && !(body instanceof FormData)) expect(init.body).toBe(JSON.stringify(body));
    else expect(init.body).toBe(body);
  });

  it.each([
    [409, '{"code":"RULE_STALE","message":"规则已更新","retryable":false}', "RULE_STALE", "规则已更新"],
    [500, "<html>oops</html>", "", "服务请求失败（500）"],
    [502, "", "", "服务请求失败（502）"],
    [403, '{"code":"FORBIDDEN_ORIGIN"}', "FORBIDDEN_ORIGIN", "服务请求失败（403）"],
  ])("rejects status %i as ApiError", async (status, text, code, message) => {
    stubFetch(() => new Response(text, { status }));
    const error = await apiRequest("/x").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ status, code, message });
  });

  it("passes a network failure on unchanged", async () => {
    const failure = new TypeError("Failed to fetch");
    vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(failure)));
    await expect(apiRequest("/x")).rejects.toBe(failure);
  });
});
