// An independent signer for the token check's tests: jose makes an RS256 key
// pair, its key set and tokens of the deployment's issuer, audience and
// tenant claim. It shares no code with the agent's verifier.
//
//   node jose_signer.js ISSUER AUDIENCE TENANT_CLAIM
//       prints one JSON object {"jwks": the key set, "tokens": {name: token}}.
'use strict';

const jose = require('jose');

const [issuer, audience, tenantClaim] = process.argv.slice(2);

(async () => {
  const {publicKey, privateKey} = await jose.generateKeyPair('RS256');
  const jwk = {...(await jose.exportJWK(publicKey)), kid: 'jose-1', alg: 'RS256', use: 'sig'};
  const now = Math.floor(Date.now() / 1000);
  const sign = (claims, {exp = now + 3600, alg = 'RS256', key = privateKey} = {}) =>
    new jose.SignJWT(claims)
        .setProtectedHeader({alg, kid: 'jose-1'})
        .setIssuer(issuer)
        .setAudience(audience)
        .setIssuedAt(now - 10)
        .setExpirationTime(exp)
        .sign(key);
  const robot = {[tenantClaim]: {robotAgent: {projectId: 'p1', callsign: 'cs1'}}};
  const user = {[tenantClaim]: {accounts: [{projects: [{id: 'p0'}]}, {projects: [{id: 'p1'}]}]}};
  const tokens = {
    robot: await sign(robot),
    user: await sign(user),
    expired: await sign(robot, {exp: now - 3600}),
    noTenant: await sign({}),
    // The key's public text as an HMAC secret.
    hs256: await sign(robot, {alg: 'HS256', key: new TextEncoder().encode(JSON.stringify(jwk))}),
  };
  process.stdout.write(JSON.stringify({jwks: {keys: [jwk]}, tokens}) + '\n');
})();
