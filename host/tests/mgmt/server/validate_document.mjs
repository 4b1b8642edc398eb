// Validates an OpenAPI document file against the OpenAPI 3.1 schema.
// Usage: node validate_document.mjs <document.json>
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

// The packages come from the directory scripts/install-deps fills.
const require = createRequire(`${process.env.STREVALIX_NODE_MODULES}/`);
const load = async (name) => import(pathToFileURL(require.resolve(name)).href);

const { Validator } = await load("@seriousme/openapi-schema-validator");

const doc = JSON.parse(readFileSync(process.argv[2], "utf8"));
const validator = new Validator();
const result = await validator.validate(doc);
if (validator.version !== "3.1") {
  console.error(`not an OpenAPI 3.1 document: ${validator.version}`);
  process.exit(1);
}
if (!result.valid) {
  console.error(JSON.stringify(result.errors, null, 2));
  process.exit(1);
}
console.log("valid OpenAPI 3.1 document");
