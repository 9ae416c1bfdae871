// Checks that docs/openapi.yaml describes exactly the routes that the router registers:
// every route("METHOD", "/path", ...) call of router.cpp under its prefix, every
// openRoute("METHOD", "/path", ...) call as it stands (outside the prefix), and no other
// operation. A document path with servers of its own takes its prefix from them.
// Usage: node check_routes.mjs [router.cpp] [openapi.yaml]
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import yaml from 'js-yaml';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const routerPath = process.argv[2] ?? resolve(root, 'backend/api/router.cpp');
const openapiPath = process.argv[3] ?? resolve(root, 'docs/openapi.yaml');
const httpMethods = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

function fail(message) {
  console.error(`check_routes: ${message}`);
  process.exit(1);
}

function routerRoutes(source) {
  const prefix = source.match(/kPrefix\s*=\s*"([^"]*)"/)?.[1];
  if (prefix === undefined) fail(`${routerPath}: no kPrefix constant`);
  const routes = [...source.matchAll(/^\s*route\(\s*"([A-Z]+)"\s*,\s*"([^"]*)"/gm)].map(
    ([, method, path]) => `${method} ${prefix}${path}`,
  );
  if (routes.length === 0) fail(`${routerPath}: no route("METHOD", "/path", ...) calls`);
  for (const [, method, path] of source.matchAll(/^\s*openRoute\(\s*"([A-Z]+)"\s*,\s*"([^"]*)"/gm)) {
    routes.push(`${method} ${path}`);
  }
  return { prefix, routes };
}

// The one path prefix of a list of servers.
function serversPrefix(servers, where) {
  if (servers.length === 0) fail(`${openapiPath}: no servers entry to take the prefix from`);
  const prefixes = new Set(servers.map((s) => new URL(s.url, 'http://placeholder').pathname.replace(/\/$/, '')));
  if (prefixes.size !== 1) fail(`${openapiPath}: the servers ${where} disagree on the path prefix: ${[...prefixes].join(', ')}`);
  return [...prefixes][0];
}

function documentedRoutes(doc) {
  const prefix = serversPrefix(doc.servers ?? [], 'of the document');
  const routes = [];
  for (const [path, item] of Object.entries(doc.paths ?? {})) {
    const pathPrefix = item.servers ? serversPrefix(item.servers, `of ${path}`) : prefix;
    for (const method of httpMethods) {
      if (item[method]) routes.push(`${method.toUpperCase()} ${pathPrefix}${path}`);
    }
  }
  return { prefix, routes };
}

const registered = routerRoutes(readFileSync(routerPath, 'utf8'));
const documented = documentedRoutes(yaml.load(readFileSync(openapiPath, 'utf8')));

const problems = [];
if (registered.prefix !== documented.prefix) {
  problems.push(`prefix: router ${registered.prefix}, document ${documented.prefix}`);
}
for (const [name, list] of [['router', registered.routes], ['document', documented.routes]]) {
  const seen = new Set();
  for (const route of list) {
    if (seen.has(route)) problems.push(`${name} has ${route} twice`);
    seen.add(route);
  }
}
const inDocument = new Set(documented.routes);
const inRouter = new Set(registered.routes);
for (const route of registered.routes) {
  if (!inDocument.has(route)) problems.push(`registered but not documented: ${route}`);
}
for (const route of documented.routes) {
  if (!inRouter.has(route)) problems.push(`documented but not registered: ${route}`);
}

if (problems.length > 0) fail(`${openapiPath} and ${routerPath} differ:\n  ${problems.join('\n  ')}`);
console.log(`check_routes: ${registered.routes.length} routes, document and router agree`);
