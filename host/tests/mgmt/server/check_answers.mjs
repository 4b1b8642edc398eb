// Checks recorded answers against the document that describes them: a
// documented 2xx answer must match its response (schema, or no body), an
// error answer must be an ApiError with the content type application/json.
// Usage: node check_answers.mjs <document.json> <answers.json>
// answers.json: [{"path": "/api/v1/...", "method": "get", "status": 200,
//                 "content_type": "...", "body": "..."}]
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

// The packages come from the directory scripts/install-deps fills.
const require = createRequire(`${process.env.STREVALIX_NODE_MODULES}/`);
const load = async (name) => import(pathToFileURL(require.resolve(name)).href);

const Ajv2020 = (await load("ajv/dist/2020.js")).default;
const addFormats = (await load("ajv-formats")).default;

const doc = JSON.parse(readFileSync(process.argv[2], "utf8"));
const answers = JSON.parse(readFileSync(process.argv[3], "utf8"));

const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
const inRange = (lo, hi) => (x) => Number.isInteger(x) && x >= lo && x <= hi;
ajv.addFormat("int32", { type: "number", validate: inRange(-(2 ** 31), 2 ** 32 - 1) });
ajv.addFormat("int64", { type: "number", validate: (x) => Number.isInteger(x) });
ajv.addFormat("float", { type: "number", validate: (x) => Number.isFinite(x) });

// A schema of the document, with the components beside it so that its
// "#/components/schemas/..." references resolve.
const compile = (schema) => ajv.compile({ ...schema, components: doc.components });
const apiError = compile({ $ref: "#/components/schemas/ApiError" });

let failures = 0;
const fail = (a, why) => {
  failures++;
  console.error(`${a.method.toUpperCase()} ${a.path} ${a.status}: ${why}`);
};

for (const a of answers) {
  const op = doc.paths?.[a.path]?.[a.method];
  if (!op) {
    fail(a, "not an operation of the document");
    continue;
  }
  if (a.status >= 400) {
    if (!a.content_type.startsWith("application/json")) fail(a, `content type ${a.content_type}`);
    let body;
    try {
      body = JSON.parse(a.body);
    } catch (e) {
      fail(a, `error body is not JSON: ${a.body}`);
      continue;
    }
    if (!apiError(body)) fail(a, `not an ApiError: ${ajv.errorsText(apiError.errors)}`);
    continue;
  }
  const response = op.responses[String(a.status)];
  if (!response) {
    fail(a, "status not documented");
    continue;
  }
  const schema = response.content?.["application/json"]?.schema;
  if (!schema) {
    if (a.body !== "") fail(a, `documented without a body, got ${JSON.stringify(a.body)}`);
    continue;
  }
  if (!a.content_type.startsWith("application/json")) fail(a, `content type ${a.content_type}`);
  let body;
  try {
    body = JSON.parse(a.body);
  } catch (e) {
    fail(a, `body is not JSON: ${a.body}`);
    continue;
  }
  const validate = compile(schema);
  if (!validate(body)) fail(a, ajv.errorsText(validate.errors));
}
console.log(`${answers.length} answers checked, ${failures} failed`);
process.exit(failures === 0 && answers.length > 0 ? 0 : 1);
